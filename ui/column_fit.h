#pragma once
// Keeps the results table's columns sharing its visible width (core/review/column_widths.h):
// fitted when a sheet fills the table and again whenever the visible width changes. A width the
// person sets by dragging a header edge (or double-clicking it) is kept, for later starts too,
// and the other columns share what is left.
#include <QObject>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/review/column_widths.h"

class QTableView;
class QTimer;

namespace tavilo {

class ColumnFit : public QObject {
  public:
    // path: the file of kept widths; empty means table_columns.json beside the ledger.
    explicit ColumnFit(QTableView* table, std::filesystem::path path = {});
    ~ColumnFit() override;  // a width not yet saved is saved now

    // The columns of the table just filled, by key ("page", field names, "note"), with the
    // widths their contents want.
    void set_columns(std::vector<std::string> keys, std::vector<int> wanted);
    // Applies the shared widths to the table's current visible width.
    void fit();
    // The widths the person set, read from the file on first need.
    const KeptColumnWidths& kept();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _on_section_resized(int column, int new_width);
    void _save();

    QTableView* table_;
    // Compared by address only: events may reach the filter while the table is being destroyed.
    QObject* viewport_;
    QObject* header_viewport_;
    std::filesystem::path path_;
    std::vector<std::string> keys_;
    std::vector<int> wanted_;
    std::optional<KeptColumnWidths> kept_;
    bool applying_ = false;         // the widths being set are this object's, not the person's
    bool dragging_ = false;         // a mouse button is down on the header
    bool unsaved_ = false;          // a kept width waits for the save timer
    QTimer* fit_later_ = nullptr;   // refits the others once a dragged width has been set
    QTimer* save_later_ = nullptr;  // one write after a drag, not one per pixel
};

}  // namespace tavilo
