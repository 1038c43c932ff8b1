#pragma once
// The small dialog of what the accounting formats write beyond the sheet: the debit and credit
// accounts, the tax category texts per format and rate, and an account for particular vendors.
// It edits a copy of the settings; the window saves what it gives back.
#include <QDialog>
#include <map>
#include <string>
#include <vector>

#include "core/export/export_settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace tavilo {

class ExportSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // vendors: the current sheet's (sheet_vendors); vendors remembered earlier are listed too.
    ExportSettingsDialog(const ExportSettings& current, const std::vector<std::string>& vendors,
                         QWidget* parent = nullptr);

    // The settings as the fields now say.
    ExportSettings settings() const;

    // Refuses, naming the field, while settings_problem finds fault with the fields.
    void accept() override;

    QComboBox* debit_box;
    QComboBox* credit_box;
    QComboBox* untaxed_box;      // the category of a paper without tax: 対象外 or 非課税
    QLineEdit* settlement_edit;  // freee's 決済口座; empty: unsettled
    struct TaxEdits {
        QLineEdit* standard;
        QLineEdit* reduced;
    };
    std::map<std::string, TaxEdits> tax_edits;  // by format name, accounting formats only
    // Column 0 the vendor, column 1 an editable account box; empty means the debit account.
    QTableWidget* vendor_table;
    QLabel* problem_label;  // why the fields cannot be saved; hidden while they can
    QPushButton* ok_button;

    // The account box of the vendor table's row.
    QComboBox* vendor_account_box(int row) const;
    // The table row of a vendor (matched by vendor_key), or -1.
    int vendor_row(const std::string& vendor) const;

  private:
    ExportSettings _current;
    std::vector<std::string> _vendor_keys;  // per table row
};

}  // namespace tavilo
