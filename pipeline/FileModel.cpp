#include "pipeline/FileModel.h"

#include <initializer_list>

namespace {

using OptionalString = FileModel::OptionalString;

// The name's text before its first ".": several dots keep only the first piece.
std::string baseName(const std::string& name) { return name.substr(0, name.find('.')); }

// FPATH + "/" + base + "_" + each word + ".mp4". The pieces are appended as they
// are, so "%", blanks and any UTF-8 text in the name or the folder pass through.
OptionalString derivedPath(const OptionalString& folder, const OptionalString& name,
                           std::initializer_list<const char*> words) {
    if (!folder || !name) {
        return std::nullopt;
    }
    std::string path = *folder;
    path += '/';
    path += baseName(*name);
    for (const char* word : words) {
        path += '_';
        path += word;
    }
    path += ".mp4";
    return path;
}

}  // namespace

std::shared_ptr<FileModel> FileModel::initWithBasePath(const OptionalString& path) {
    auto record = std::make_shared<FileModel>();
    if (!path) {
        return record;
    }
    std::string text = *path;
    // Trailing separators do not start an empty last component.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const std::size_t slash = text.rfind('/');
    std::string component = slash == std::string::npos ? text : text.substr(slash + 1);
    std::string folder;
    if (slash == 0) {
        folder = "/";
    } else if (slash != std::string::npos) {
        folder = text.substr(0, slash);
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
    }
    const std::size_t dot = component.rfind('.');
    if (dot != std::string::npos) {
        component.erase(dot);
    }
    record->setNAME(std::move(component));
    record->setFPATH(std::move(folder));
    return record;
}

FileModel::OptionalString FileModel::videoPath360() const { return derivedPath(_FPATH, _NAME, {"360"}); }

FileModel::OptionalString FileModel::videoPathCylinder() const {
    return derivedPath(_FPATH, _NAME, {"Cylinder"});
}

FileModel::OptionalString FileModel::videoPathSphere() const { return derivedPath(_FPATH, _NAME, {"Sphere"}); }

FileModel::OptionalString FileModel::videoPathCylinder360() const {
    return derivedPath(_FPATH, _NAME, {"Cylinder", "360"});
}

FileModel::OptionalString FileModel::videoPathSphere360() const {
    return derivedPath(_FPATH, _NAME, {"Sphere", "360"});
}
