#pragma once

#include <string>

// The user's settings of the application, in the desktop's settings store
// (~/.config/fisheye-unwrap/fisheye-unwrap.conf).
class AppSettings {
public:
    static constexpr const char* kYouTubeAddressKey = "youTubeAddress";
    static constexpr const char* kDefaultYouTubeAddress = "https://www.youtube.com/";

    // The address that the YouTube button opens.
    static std::string youTubeAddress();
};
