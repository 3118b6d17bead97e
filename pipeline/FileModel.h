#pragma once

#include <memory>
#include <optional>
#include <string>

// The one input video chosen in a window, and the one place where the names of
// the output files are made. Every derived path is built anew from FPATH and
// NAME on each read.
class FileModel {
public:
    using OptionalString = std::optional<std::string>;

    FileModel() = default;

    // Despite its name a factory: NAME is the last path component without its
    // extension, FPATH the folder; nothing else is set.
    static std::shared_ptr<FileModel> initWithBasePath(const OptionalString& path);

    const OptionalString& ATTR() const { return _ATTR; }
    void setATTR(OptionalString value) { _ATTR = std::move(value); }
    const OptionalString& FPATH() const { return _FPATH; }
    void setFPATH(OptionalString value) { _FPATH = std::move(value); }
    const OptionalString& NAME() const { return _NAME; }
    void setNAME(OptionalString value) { _NAME = std::move(value); }
    const OptionalString& SIZE() const { return _SIZE; }
    void setSIZE(OptionalString value) { _SIZE = std::move(value); }
    const OptionalString& TIME() const { return _TIME; }
    void setTIME(OptionalString value) { _TIME = std::move(value); }
    const OptionalString& TIMECODE() const { return _TIMECODE; }
    void setTIMECODE(OptionalString value) { _TIMECODE = std::move(value); }
    const OptionalString& bigImagePath() const { return _bigImagePath; }
    void setBigImagePath(OptionalString value) { _bigImagePath = std::move(value); }
    const OptionalString& smallImagePath() const { return _smallImagePath; }
    void setSmallImagePath(OptionalString value) { _smallImagePath = std::move(value); }
    const OptionalString& movPath() const { return _movPath; }
    void setMovPath(OptionalString value) { _movPath = std::move(value); }
    const OptionalString& movHttpPath() const { return _movHttpPath; }
    void setMovHttpPath(OptionalString value) { _movHttpPath = std::move(value); }

    // Derived paths; nothing when FPATH or NAME is null. Their setters store a
    // value that the getters never return.
    OptionalString videoPath360() const;
    void setVideoPath360(OptionalString value) { _videoPath360 = std::move(value); }
    OptionalString videoPathCylinder() const;
    void setVideoPathCylinder(OptionalString value) { _videoPathCylinder = std::move(value); }
    OptionalString videoPathSphere() const;
    void setVideoPathSphere(OptionalString value) { _videoPathSphere = std::move(value); }
    OptionalString videoPathCylinder360() const;
    void setVideoPathCylinder360(OptionalString value) { _videoPathCylinder360 = std::move(value); }
    OptionalString videoPathSphere360() const;
    void setVideoPathSphere360(OptionalString value) { _videoPathSphere360 = std::move(value); }

private:
    OptionalString _ATTR;
    OptionalString _FPATH;
    OptionalString _NAME;
    OptionalString _SIZE;
    OptionalString _TIME;
    OptionalString _TIMECODE;
    OptionalString _bigImagePath;
    OptionalString _smallImagePath;
    OptionalString _movPath;
    OptionalString _movHttpPath;
    OptionalString _videoPath360;
    OptionalString _videoPathCylinder;
    OptionalString _videoPathSphere;
    OptionalString _videoPathCylinder360;
    OptionalString _videoPathSphere360;
};
