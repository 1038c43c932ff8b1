// Locked PDFs in the real window: asked for once when the folder is planned, read like any other
// file once unlocked, left out with the reason when skipped, and the password never leaves memory.
#include <fcntl.h>
#include <unistd.h>

#include <QLabel>
#include <iostream>
#include <QTableWidget>

#include "core/intake/explain.h"
#include "core/review/sheet.h"
#include "desk_support.h"
#include "tools/testkit/locked_pdf.h"
#include "ui/main_window.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

namespace fs = std::filesystem;

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

const std::string PASSWORD = "Zk4-ginkgo-請求";
const QString FIRST_PROMPT = QStringLiteral("パスワード付きの PDF です: 請求書.pdf");

// Everything the process writes to its standard output and error while it lives, in a file.
class CapturedOutput {
  public:
    explicit CapturedOutput(const fs::path& file) : file_(file) {
        std::fflush(nullptr);
        const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        ::close(sink);
    }
    ~CapturedOutput() {
        std::fflush(nullptr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        // The test's own failure messages were captured too.
        if (::testing::Test::HasFailure()) std::cerr << testsupport::read_file(file_);
    }

  private:
    fs::path file_;
    int saved_out_ = -1, saved_err_ = -1;
};

// Files below root whose bytes hold text.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& text) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (testsupport::read_file(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

class PdfPassword : public desk::DeskTest {
  protected:
    fs::path folder;

    void SetUp() override {
        DeskTest::SetUp();
        window.show();
        folder = work.path() / "invoices";
        fs::create_directories(folder);
        desk::write_page_png(folder / "a.png", 1);
        desk::write_page_png(work.path() / "p1.png", 2);
        desk::write_page_png(work.path() / "p2.png", 3);
        const fs::path plain = make_pdf_from_images(
            {work.path() / "p1.png", work.path() / "p2.png"}, work.path() / "plain" / "請求書.pdf");
        testsupport::write_file(folder / "請求書.pdf",
                                testkit::locked_pdf(plain, PASSWORD, "owner-only-77"));
        fs::remove_all(work.path() / "plain");
    }

    void choose() {
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }
};

TEST_F(PdfPassword, AWrongPasswordAsksAgainAndTheRightOneReadsTheFileWithoutEverWritingIt) {
    const fs::path output = work.path() / "output.txt";
    const fs::path csv = work.path() / "結果.csv";
    {
        CapturedOutput captured(output);
        dialogs.passwords.push_back(QStringLiteral("wrong-one"));
        dialogs.passwords.push_back(QString::fromStdString(PASSWORD));
        choose();

        const auto asked = dialogs.of_kind("password");
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].text, FIRST_PROMPT);
        EXPECT_EQ(
            asked[1].text,
            QStringLiteral("パスワードが違います。もう一度入力してください。\n") + FIRST_PROMPT);
        ASSERT_TRUE(window._plan);
        EXPECT_EQ(window._plan->page_count(), 3);
        EXPECT_TRUE(window._plan->unreadable.empty());
        EXPECT_TRUE(
            window.status_label->text().startsWith(QStringLiteral("画像1枚＋PDF1本＝3ページ")));

        window.start_read();
        ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
        ASSERT_EQ(window._sheet->rows.size(), 3u);
        for (const Row& row : window._sheet->rows) EXPECT_FALSE(row.error) << *row.error;
        EXPECT_EQ(requests_to("/ocr/fields"), 3u);
        // The locked file's page shows beside the table.
        window.table->setCurrentCell(2, 1);
        EXPECT_TRUE(wait_until([&] { return window._current_row == &window._sheet->rows[2]; }));
        EXPECT_EQ(window.page_label->text(), QStringLiteral("請求書.pdf（2/2ページ）"));

        dialogs.answers.push_back(true);  // write though cells are still to check
        dialogs.save_paths.push_back(qpath(csv));
        window.export_csv();
        ASSERT_TRUE(fs::exists(csv));

        // Kept for the session: choosing the folder again asks nothing.
        choose();
        EXPECT_EQ(dialogs.of_kind("password").size(), 2u);
        EXPECT_EQ(window._plan->page_count(), 3);
    }
    EXPECT_TRUE(dialogs.passwords.empty());
    for (const fs::path& root : {appdata.path(), home.path(), work.path()})
        EXPECT_EQ(files_holding(root, PASSWORD), std::vector<fs::path>{}) << root;
    for (const auto& request : service.received())
        EXPECT_EQ(request.body.find(PASSWORD), std::string::npos) << request.path;
}

TEST_F(PdfPassword, ASkippedFileIsLeftOutWithItsReasonAndAskedForAgainNextTime) {
    dialogs.passwords.push_back(std::nullopt);
    choose();
    ASSERT_EQ(dialogs.of_kind("password").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("password")[0].text, FIRST_PROMPT);
    ASSERT_TRUE(window._plan);
    EXPECT_EQ(window._plan->page_count(), 1);
    ASSERT_EQ(window._plan->unreadable.size(), 1u);
    EXPECT_EQ(window._plan->unreadable[0].second, std::string(explain::PDF_LOCKED));
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral("（開けないファイル1件）")))
        << window.status_label->text().toStdString();
    EXPECT_TRUE(window.status_label->toolTip().contains(
        QStringLiteral("請求書.pdf: パスワードが掛かった PDF です")));

    window.start_read();
    ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
    EXPECT_EQ(window._sheet->rows.size(), 1u);

    dialogs.passwords.push_back(std::nullopt);
    choose();
    EXPECT_EQ(dialogs.of_kind("password").size(), 2u);
}

}  // namespace
