/*
 * Tests Document on its own, without running the application. Its data and reading methods throw a
 * platform::Exception named UnimplementedMethod, and it reports that it autosaves in place. Each
 * call to makeWindowControllers adds a controller with a separate window, view controller and
 * models. The last test also checks that once the document is closed and deferred deletions have
 * run, nothing still owns the first view controller.
 */
#include "app/Document.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "app/ViewController.h"
#include "services/Exception.h"

namespace {

TEST(DocumentTest, SavingAndReadingRaiseUnimplementedMethod) {
    auto document = std::make_shared<Document>();
    struct Case {
        const char* operation;
        std::function<void()> attempt;
    };
    // Only platform::Exception is caught; any other exception escapes the loop and gtest reports
    // the test as failed.
    const Case cases[] = {
        {"dataOfType:error:", [&] { document->dataOfType("public.mpeg-4"); }},
        {"readFromData:ofType:error:", [&] { document->readFromData({1, 2, 3}, "public.mpeg-4"); }},
    };
    for (const Case& c : cases) {
        try {
            c.attempt();
            ADD_FAILURE() << c.operation << " returned";
        } catch (const platform::Exception& error) {
            EXPECT_EQ(error.name(), "UnimplementedMethod") << c.operation;
            EXPECT_EQ(error.reason(), std::string(c.operation) + " is unimplemented");
        }
    }
    // The failed attempts must not leave the document marked as edited.
    EXPECT_FALSE(document->isDocumentEdited());
}

TEST(DocumentTest, AutosavesInPlace) { EXPECT_TRUE(Document::autosavesInPlace()); }

TEST(DocumentTest, EachWindowBuildAddsANewControllerWithItsOwnWindowAndModels) {
    auto document = std::make_shared<Document>();
    document->makeWindowControllers();
    document->makeWindowControllers();
    const auto& controllers = document->windowControllers();
    ASSERT_EQ(controllers.size(), 2u);
    auto first = std::dynamic_pointer_cast<ViewController>(controllers[0]->contentViewController());
    auto second = std::dynamic_pointer_cast<ViewController>(controllers[1]->contentViewController());
    ASSERT_TRUE(first && second) << "the storyboard's content is the window's ViewController";
    EXPECT_NE(controllers[0]->window(), controllers[1]->window());
    // The view controller's view is the window itself, not a child widget of it.
    EXPECT_EQ(first->view(), controllers[0]->window());
    EXPECT_NE(first->model(), second->model());
    EXPECT_NE(first->transModel(), second->transModel());
    EXPECT_NE(first->cfish(), second->cfish());

    // Closing breaks the model's hold on its delegate, so everything is released.
    std::weak_ptr<ViewController> weakFirst = first;
    first.reset();
    second.reset();
    document->close();
    EXPECT_TRUE(document->isClosed());
    document.reset();
    // Delivers pending deleteLater deletions, since no event loop runs here; the weak pointer is
    // checked only after the widgets have actually gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(weakFirst.expired());
}

}  // namespace
