// The window on a folder read with the five fields of earlier versions: the read sends nothing
// and completes the answers on this computer, and the person may have those pages read through
// the service after all, with the button that offers it only then.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <memory>

#include "core/reading/batch.h"
#include "core/service/fields.h"
#include "core/service/kelvora.h"
#include "desk_support.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

class Reread : public desk::DeskTest {};

TEST_F(Reread, PagesCompletedHereAreSentOnlyWhenThePersonAsks) {
    const std::filesystem::path folder = work.path() / "papers";
    std::filesystem::create_directories(folder);
    for (int i = 1; i <= 2; ++i)
        desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), 60 + i);
    RunOptions earlier;
    earlier.client = std::make_shared<KelvoraClient>();
    ASSERT_EQ(run_folder(folder, FIVE_INVOICE_FIELDS, earlier).consumed_pages, 2);

    window.show();
    dialogs.folders.push_back(qpath(folder));
    window.choose_folder();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    window.start_read();
    ASSERT_TRUE(desk::wait_until([&] { return window._sheet && window._threads.empty(); }));
    EXPECT_EQ(requests_to("/ocr/fields"), 2u) << "the read sent nothing";
    ASSERT_TRUE(has_locally_read_cells(*window._sheet));
    EXPECT_TRUE(window.reread_button->isVisible());

    window.reread_button->click();
    ASSERT_TRUE(desk::wait_until(
        [&] { return window._threads.empty() && requests_to("/ocr/fields") == 4u; }));
    ASSERT_TRUE(desk::wait_until([&] { return !has_locally_read_cells(*window._sheet); }));
    EXPECT_FALSE(window.reread_button->isVisible());

    // Read through the service now: a plain read sends nothing more.
    window.start_read();
    ASSERT_TRUE(desk::wait_until([&] { return window._threads.empty(); }));
    EXPECT_EQ(requests_to("/ocr/fields"), 4u);
}

}  // namespace
