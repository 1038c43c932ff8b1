// Review from the keyboard alone: a folder taken from choosing to CSV with key presses only,
// and each family of shortcuts (queue, table, history, window) checked on its own.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/action.h"
#include "core/review/review_editor.h"
#include "core/review/sheet.h"
#include "desk_support.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class Keys : public desk::DeskTest {
  protected:
    std::filesystem::path folder;

    // A key pressed where the keyboard is: the focused widget, as a person's key would go.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(static_cast<QWidget*>(nullptr), static_cast<Qt::Key>(key), modifiers);
        QApplication::processEvents();
    }
    void type(const QString& text) {
        QTest::keyClicks(static_cast<QWidget*>(nullptr), text);
        QApplication::processEvents();
    }

    void show_window() {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Chooses and reads a folder of `pages` pages with the keyboard.
    void read_by_keys(int pages) {
        folder = work.path() / "請求書";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i + 1) + ".png"), i + 1);
        dialogs.folders.push_back(qpath(folder));
        press(Qt::Key_O, Qt::ControlModifier);
        ASSERT_TRUE(window._plan.has_value());
        ASSERT_TRUE(wait_until([&] { return window.read_button->isEnabled(); }));
        press(Qt::Key_R, Qt::ControlModifier);
        ASSERT_TRUE(wait_until([&] { return window._sheet && window._threads.empty(); }));
        ASSERT_EQ(window._sheet->rows.size(), static_cast<std::size_t>(pages));
    }

    Cell& cell(const CellPlace& place) { return *window._editor->cell_at(place); }
    std::optional<CellPlace> table_place() const { return window._table_place(); }
    CellPlace first_pending() const { return *next_doubtful(*window._sheet, std::nullopt, +1); }
};

TEST_F(Keys, TwentyPagesFromReadToCsvWithoutTheMouse) {
    show_window();
    read_by_keys(20);
    Sheet& sheet = *window._sheet;
    const int flagged = sheet.total_flagged();
    ASSERT_GE(flagged, 4) << "the fixture pages must raise flags to review";

    // The queue: every other entry typed over, the rest kept as printed.
    press(Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_EQ(window.tabs->currentIndex(), 1);
    ASSERT_EQ(QApplication::focusWidget(), window.confirm_edit);
    std::vector<std::pair<Cell*, std::string>> typed;
    // Corrections may make checks flag further cells, which join the queue; each step still
    // settles one cell, so there are never more steps than cells.
    const int cells = static_cast<int>(sheet.rows.size() * sheet.field_names.size());
    for (int n = 0; sheet.total_pending() > 0; ++n) {
        ASSERT_LT(n, cells) << "the queue did not move on";
        Cell* current = window._current_pair().second;
        if (n % 2 == 0) {
            const std::string value = std::to_string(1000 + n);
            type(QString::fromStdString(value));  // the whole value is selected: typing replaces it
            press(Qt::Key_Return);
            typed.emplace_back(current, value);
        } else {
            press(Qt::Key_Return, Qt::ControlModifier);
            EXPECT_TRUE(current->confirmed);
            EXPECT_FALSE(current->edited());
        }
    }
    for (const auto& [corrected, value] : typed) EXPECT_EQ(corrected->edited_value, value);

    // Back to the table, then export.
    press(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window.tabs->currentIndex(), 0);
    const auto csv = work.path() / "out.csv";
    dialogs.save_paths.push_back(qpath(csv));
    press(Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(std::filesystem::exists(csv));
    EXPECT_TRUE(dialogs.of_kind("question").empty()) << "nothing was left to review";
    const std::string bytes = file_bytes(csv);
    for (const auto& [corrected, value] : typed)
        EXPECT_NE(bytes.find("," + value + ","), std::string::npos) << value;
    EXPECT_TRUE(dialogs.of_kind("warning").empty());
}

TEST_F(Keys, QueueKeysKeepCorrectGoBackAndPutBack) {
    show_window();
    read_by_keys(4);
    press(Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_GE(window._queue.size(), 3u);
    Cell* first = window._current_pair().second;

    // Esc puts back what was shown before typing.
    type("wrong");
    press(Qt::Key_Escape);
    EXPECT_EQ(window.confirm_edit->text().toStdString(), first->display());
    EXPECT_EQ(window.confirm_edit->selectedText(), window.confirm_edit->text());

    // Enter takes the typed value and moves on.
    type("777");
    press(Qt::Key_Return);
    EXPECT_EQ(first->edited_value, std::optional<std::string>("777"));
    EXPECT_EQ(window._queue_index, 1);

    // Alt+Right keeps the printed value, discarding what was typed.
    Cell* second = window._current_pair().second;
    type("discard");
    press(Qt::Key_Right, Qt::AltModifier);
    EXPECT_TRUE(second->confirmed);
    EXPECT_FALSE(second->edited());
    EXPECT_EQ(window._queue_index, 2);

    // Alt+Left goes back; Ctrl+Enter keeps there, over the earlier correction.
    press(Qt::Key_Left, Qt::AltModifier);
    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(window._queue_index, 0);
    EXPECT_EQ(window.confirm_edit->text(), QStringLiteral("777"));
    press(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_TRUE(first->confirmed);
    EXPECT_FALSE(first->edited());

    // Ctrl+Delete clears the current entry's review; the queue stays on it.
    press(Qt::Key_Left, Qt::AltModifier);
    press(Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(window._queue_index, 0);
    EXPECT_FALSE(first->confirmed);
    EXPECT_FALSE(first->edited());
    EXPECT_TRUE(window.confirm_reason->text().startsWith(QStringLiteral("未確認")));
}

TEST_F(Keys, TableKeysEditConfirmClearAndJumpBetweenDoubtfulCells) {
    show_window();
    read_by_keys(6);
    Sheet& sheet = *window._sheet;
    window.table->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), window.table);

    // Ctrl+Down visits the doubtful cells in the queue's order and wraps around.
    std::vector<CellPlace> order;
    for (Action action : ACTION_ORDER)
        for (const CellRef& at : sheet.cells_for(action))
            order.push_back({static_cast<int>(at.row - sheet.rows.data()), at.cell->path});
    ASSERT_GE(order.size(), 3u);
    window._select_in_table(order.back());
    for (const CellPlace& expected : order) {
        press(Qt::Key_Down, Qt::ControlModifier);
        EXPECT_EQ(table_place(), expected);
    }
    press(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(table_place(), order[order.size() - 2]);

    // F2 edits; Enter commits and goes to the next doubtful cell, not the cell below.
    window._select_in_table(order[0]);
    press(Qt::Key_F2);
    ASSERT_NE(QApplication::focusWidget(), window.table) << "F2 opened no editor";
    press(Qt::Key_A, Qt::ControlModifier);
    type("4321");
    press(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return table_place() == order[1]; }, 10000))
        << "at row " << window.table->currentRow() << " column " << window.table->currentColumn();
    EXPECT_EQ(cell(order[0]).edited_value, std::optional<std::string>("4321"));

    // Space confirms the current cell where it is.
    press(Qt::Key_Space);
    EXPECT_TRUE(cell(order[1]).confirmed);
    EXPECT_EQ(table_place(), order[1]);
    EXPECT_EQ(QApplication::focusWidget(), window.table) << "Space must not start editing";

    // Ctrl+Delete takes the review back; the menu offers the same.
    press(Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_FALSE(cell(order[1]).confirmed);
    window._select_in_table(order[0]);
    window.clear_cell_action->trigger();
    EXPECT_FALSE(cell(order[0]).edited());
    EXPECT_EQ(window.table->currentItem()->text().toStdString(), cell(order[0]).printed);
}

TEST_F(Keys, UndoAndRedoFromEitherViewAndTheStatusLineSaysWhat) {
    show_window();
    read_by_keys(4);
    Sheet& sheet = *window._sheet;
    const int pending = sheet.total_pending();
    const CellPlace place = first_pending();

    // A correction in the queue, undone from the queue's own text box: the review's undo, not
    // the box's.
    press(Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_EQ(
        window._editor->place_of(*window._current_pair().first, *window._current_pair().second),
        place);
    type("999");
    press(Qt::Key_Return);
    EXPECT_EQ(sheet.total_pending(), pending - 1);
    press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(cell(place).edited());
    EXPECT_EQ(sheet.total_pending(), pending);
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("元に戻しました: ") +
                  QString::fromStdString(window._editor->describe(place)));
    EXPECT_EQ(window._queue_index, 0) << "the queue comes back to the cell undone";

    // Redo from the table, with both redo keys.
    press(Qt::Key_Tab, Qt::ControlModifier);
    press(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(cell(place).edited_value, std::optional<std::string>("999"));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("やり直しました: ") +
                  QString::fromStdString(window._editor->describe(place)));
    EXPECT_EQ(table_place(), place);
    press(Qt::Key_Z, Qt::ControlModifier);
    press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(cell(place).edited_value, std::optional<std::string>("999"));
    const int field_column = 1 + static_cast<int>(std::find(sheet.field_names.begin(),
                                                            sheet.field_names.end(), place.field) -
                                                  sheet.field_names.begin());
    EXPECT_EQ(window.table->item(place.row, field_column)->text(), QStringLiteral("999"));

    // Nothing left to undo: the keys do nothing and say nothing.
    press(Qt::Key_Z, Qt::ControlModifier);
    const QString said = window.status_label->text();
    press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(window.status_label->text(), said);
    EXPECT_EQ(sheet.total_pending(), pending);
}

TEST_F(Keys, KeysMeantForABoxThatHasNotOpenedChangeNothingAndWindowKeysWinEverywhere) {
    show_window();
    read_by_keys(4);
    Sheet& sheet = *window._sheet;
    const auto nothing_changed = [&] {
        for (const Row& row : sheet.rows)
            for (const Cell& cell : row.cells)
                if (cell.edited() || cell.confirmed) return false;
        return true;
    };

    // After the read the keyboard is at the table on show, not at the hidden queue's box.
    EXPECT_EQ(QApplication::focusWidget(), window.table);
    EXPECT_FALSE(window.confirm_edit->hasFocus());
    // A Y and an Enter meant for a question that had not opened yet: no editor, no correction.
    type("y");
    press(Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), window.table) << "a letter opened a cell's editor";
    EXPECT_TRUE(nothing_changed());

    // Ctrl+E from the queue's value box and from a cell's editor (opened on purpose with F2)
    // reaches the window: the save dialog opens, cancelled here.
    press(Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), window.confirm_edit);
    dialogs.save_paths.push_back(QString());
    press(Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(dialogs.of_kind("save").size(), 1u);
    press(Qt::Key_Tab, Qt::ControlModifier);
    window._select_in_table(first_pending());
    press(Qt::Key_F2);
    ASSERT_NE(QApplication::focusWidget(), window.table) << "F2 opened no editor";
    dialogs.save_paths.push_back(QString());
    press(Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(dialogs.of_kind("save").size(), 2u);
    EXPECT_EQ(window.tabs->currentIndex(), 0);
}

TEST_F(Keys, EveryShortcutIsInItsButtonsTooltip) {
    const std::vector<std::pair<QWidget*, QString>> expected = {
        {window.choose_button, "Ctrl+O"},     {window.read_button, "Ctrl+R"},
        {window.csv_button, "Ctrl+E"},        {window.keep_button, "Ctrl+Enter"},
        {window.keep_button, "Alt+→"},        {window.prev_button, "Alt+←"},
        {window.next_button, "Enter"},        {window.confirm_edit, "Esc"},
        {window.confirm_edit, "Ctrl+Delete"}, {window.confirm_edit, "Ctrl+Z"},
    };
    for (const auto& [widget, keys] : expected)
        EXPECT_TRUE(widget->toolTip().contains(keys)) << widget->toolTip().toStdString();
    for (const char* keys :
         {"F2", "Enter", "Ctrl+↓", "Space", "Ctrl+Delete", "Ctrl+Z", "Ctrl+Y", "Ctrl+Tab"})
        EXPECT_TRUE(window.tabs->tabToolTip(0).contains(QString::fromUtf8(keys))) << keys;
    EXPECT_TRUE(window.tabs->tabToolTip(1).contains("Ctrl+Tab"));
}

TEST_F(Keys, WindowKeysDoNothingWhileTheirButtonIsOff) {
    show_window();
    // No folder yet: reading and exporting are off, and their keys ask nothing.
    press(Qt::Key_R, Qt::ControlModifier);
    press(Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(dialogs.calls.empty());
    EXPECT_EQ(window._sheet, nullptr);
    // Ctrl+Tab switches from wherever the focus is.
    window.table->setFocus();
    press(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window.tabs->currentIndex(), 1);
    press(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window.tabs->currentIndex(), 0);
}

}  // namespace
