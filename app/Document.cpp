/*
 * Builds the document's window from the "Main" storyboard. Saving and reading are not supported:
 * both raise an "UnimplementedMethod" exception naming the operation instead of producing or
 * accepting data.
 */
#include "Document.h"

#include "services/Exception.h"
#include "window/Storyboard.h"

void Document::makeWindowControllers() {
    std::shared_ptr<platform::Storyboard> storyboard = platform::Storyboard::storyboardWithName("Main", nullptr);
    addWindowController(storyboard->instantiateControllerWithIdentifier("Document Window Controller"));
}

std::vector<std::uint8_t> Document::dataOfType(const std::string&) {
    platform::Exception::raise("UnimplementedMethod", "%s is unimplemented", "dataOfType:error:");
}

bool Document::readFromData(const std::vector<std::uint8_t>&, const std::string&) {
    platform::Exception::raise("UnimplementedMethod", "%s is unimplemented", "readFromData:ofType:error:");
}
