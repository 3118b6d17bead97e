#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "window/Document.h"

// The application's document: it holds no data and is never changed, so it is
// never saved; its one window comes from the storyboard "Main".
class Document : public platform::Document {
public:
    Document() = default;

    static bool autosavesInPlace() { return true; }

    // Adds a new window controller built from the storyboard's
    // "Document Window Controller".
    void makeWindowControllers() override;

    // Both raise "UnimplementedMethod": documents are neither saved nor read.
    std::vector<std::uint8_t> dataOfType(const std::string& typeName) override;
    bool readFromData(const std::vector<std::uint8_t>& data, const std::string& typeName) override;
};
