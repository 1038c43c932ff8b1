#include "ui/export_settings_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "core/review/checks.h"

namespace tavilo {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string text_of(const QString& text) { return text.trimmed().toStdString(); }

QComboBox* account_box(const std::vector<std::string>& choices, const std::string& current) {
    auto* box = new QComboBox;
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& account : choices) box->addItem(qs(account));
    box->setCurrentText(qs(current));
    return box;
}

QLineEdit* tax_edit(const std::string& text) {
    auto* edit = new QLineEdit(qs(text));
    edit->setPlaceholderText(QStringLiteral("（空欄: 取り込み先の既定）"));
    return edit;
}

}  // namespace

ExportSettingsDialog::ExportSettingsDialog(const ExportSettings& current,
                                           const std::vector<std::string>& vendors, QWidget* parent)
    : QDialog(parent), _current(current) {
    setWindowTitle(QStringLiteral("書き出しの設定"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral(
        "会計ソフトに取り込む形式で書き出すときの仕訳の内容です。1ページを税率ごとの行の仕訳に"
        "します。"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* accounts = new QFormLayout;
    debit_box = account_box(debit_account_choices(current), current.debit_account);
    credit_box = account_box(credit_account_choices(current), current.credit_account);
    accounts->addRow(QStringLiteral("借方勘定科目"), debit_box);
    accounts->addRow(QStringLiteral("貸方勘定科目"), credit_box);
    untaxed_box = new QComboBox;
    untaxed_box->addItem(QStringLiteral("対象外（不課税）"), qs(std::string(UNTAXED_OUT_OF_SCOPE)));
    untaxed_box->addItem(QStringLiteral("非課税"), qs(std::string(UNTAXED_NON_TAXABLE)));
    untaxed_box->setCurrentIndex(std::max(0, untaxed_box->findData(qs(current.untaxed))));
    untaxed_box->setToolTip(QStringLiteral("税額が 0 の紙（印紙・手数料など）の税区分"));
    accounts->addRow(QStringLiteral("税のない仕入れ"), untaxed_box);
    settlement_edit = new QLineEdit(qs(current.settlement_account));
    settlement_edit->setPlaceholderText(QStringLiteral("空欄: 未決済（freee で決済する）"));
    settlement_edit->setToolTip(
        QStringLiteral("freee に登録してある口座の名前（現金、銀行口座の名前など）"));
    accounts->addRow(QStringLiteral("freee の決済口座"), settlement_edit);
    layout->addLayout(accounts);

    auto* tax_group = new QGroupBox(QStringLiteral("税区分"));
    auto* tax_grid = new QGridLayout(tax_group);
    tax_grid->addWidget(new QLabel(QStringLiteral("10%")), 0, 1);
    tax_grid->addWidget(new QLabel(QStringLiteral("8%（軽減税率）")), 0, 2);
    int line = 1;
    for (const ExportFormat& format : export_formats()) {
        if (format.own_csv()) continue;
        const TaxCategories texts = tax_categories_for(current, format);
        TaxEdits edits{tax_edit(texts.standard), tax_edit(texts.reduced)};
        tax_grid->addWidget(new QLabel(qs(std::string(format.display_name))), line, 0);
        tax_grid->addWidget(edits.standard, line, 1);
        tax_grid->addWidget(edits.reduced, line, 2);
        tax_edits.emplace(std::string(format.name), edits);
        ++line;
    }
    layout->addWidget(tax_group);

    // The sheet's vendors first, then those remembered from earlier sheets, each once.
    std::vector<std::pair<std::string, std::string>> rows;  // (shown name, key)
    std::set<std::string> listed;
    for (const std::string& vendor : vendors) {
        const std::string key = vendor_key(vendor);
        if (!key.empty() && listed.insert(key).second) rows.emplace_back(vendor, key);
    }
    for (const auto& [key, account] : current.vendor_accounts)
        if (listed.insert(key).second) rows.emplace_back(key, key);

    auto* vendor_label = new QLabel(
        QStringLiteral("取引先ごとの借方勘定科目（空欄の取引先は上の借方勘定科目で書き出します）"));
    vendor_label->setWordWrap(true);
    layout->addWidget(vendor_label);
    vendor_table = new QTableWidget(static_cast<int>(rows.size()), 2);
    vendor_table->setHorizontalHeaderLabels(
        {QStringLiteral("取引先"), QStringLiteral("借方勘定科目")});
    vendor_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    vendor_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    vendor_table->verticalHeader()->hide();
    std::vector<std::string> choices = debit_account_choices(current);
    choices.insert(choices.begin(), std::string());
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const auto& [shown, key] = rows[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(qs(shown));
        name->setFlags(Qt::ItemIsEnabled);
        vendor_table->setItem(row, 0, name);
        const auto remembered = current.vendor_accounts.find(key);
        QComboBox* box = account_box(
            choices, remembered != current.vendor_accounts.end() ? remembered->second : "");
        box->lineEdit()->setPlaceholderText(QStringLiteral("（借方勘定科目と同じ）"));
        vendor_table->setCellWidget(row, 1, box);
        _vendor_keys.push_back(key);
    }
    layout->addWidget(vendor_table, 1);

    problem_label = new QLabel;
    problem_label->setTextFormat(Qt::PlainText);
    problem_label->setWordWrap(true);
    problem_label->setStyleSheet(QStringLiteral("color: #b00020;"));
    problem_label->hide();
    layout->addWidget(problem_label);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_button = buttons->button(QDialogButtonBox::Ok);
    ok_button->setText(QStringLiteral("保存"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ExportSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 560);
}

ExportSettings ExportSettingsDialog::settings() const {
    ExportSettings settings = _current;
    settings.debit_account = text_of(debit_box->currentText());
    settings.credit_account = text_of(credit_box->currentText());
    settings.untaxed = untaxed_box->currentData().toString().toStdString();
    settings.settlement_account = text_of(settlement_edit->text());
    for (const ExportFormat& format : export_formats()) {
        const auto edits = tax_edits.find(std::string(format.name));
        if (edits == tax_edits.end()) continue;
        set_tax_categories(
            settings, format,
            {text_of(edits->second.standard->text()), text_of(edits->second.reduced->text())});
    }
    // After the debit account: a vendor given the same account is then forgotten.
    for (int row = 0; row < static_cast<int>(_vendor_keys.size()); ++row)
        remember_vendor_account(settings, _vendor_keys[static_cast<std::size_t>(row)],
                                text_of(vendor_account_box(row)->currentText()));
    return settings;
}

void ExportSettingsDialog::accept() {
    if (const std::optional<std::string> problem = settings_problem(settings())) {
        problem_label->setText(qs(*problem));
        problem_label->show();
        return;
    }
    problem_label->hide();
    QDialog::accept();
}

QComboBox* ExportSettingsDialog::vendor_account_box(int row) const {
    return qobject_cast<QComboBox*>(vendor_table->cellWidget(row, 1));
}

int ExportSettingsDialog::vendor_row(const std::string& vendor) const {
    const std::string key = vendor_key(vendor);
    for (int row = 0; row < static_cast<int>(_vendor_keys.size()); ++row)
        if (_vendor_keys[static_cast<std::size_t>(row)] == key) return row;
    return -1;
}

}  // namespace tavilo
