#include "ui/database_settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/folders.h"
#include "core/reading/database_setup.h"
#include "ui/qt_text.h"
#include "ui/workers.h"

namespace tavilo {
namespace {

constexpr const char* GOOD_STYLE = "color: #1b5e20;";
constexpr const char* BAD_STYLE = "color: #b00020;";

// Plain text: these labels show connection messages and server names.
QLabel* message_label(const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

std::string text_of(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

DatabaseSettingsDialog::DatabaseSettingsDialog(const DatabaseSettings& current,
                                               std::function<void(QObject*)> run_in_thread,
                                               QWidget* parent)
    : QDialog(parent), _current(current), _run_in_thread(std::move(run_in_thread)) {
    setWindowTitle(QStringLiteral("共有データベースの設定"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message_label(QStringLiteral(
        "台帳（読み取りの回答）とページの控え、確認の記録を、事務所の PostgreSQL サーバーに置いて"
        "皆で使うときの設定です。読み取りの設定（tavilo-read）とも共通です。")));
    in_use_label = message_label(qs(store_in_use_text(chosen_store())));
    in_use_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(in_use_label);
    const std::optional<std::string> environment = environment_wins_text();
    environment_label = message_label(environment ? qs(*environment) : QString());
    environment_label->setStyleSheet(QString::fromLatin1(BAD_STYLE));
    environment_label->setVisible(environment.has_value());
    layout->addWidget(environment_label);

    auto* form = new QFormLayout;
    server_edit = new QLineEdit(qs(current.server));
    server_edit->setPlaceholderText(QStringLiteral(
        "空欄: この PC のデータベース（例: postgresql://tavilo@192.168.1.10:5432/office）"));
    server_edit->setReadOnly(environment.has_value());
    server_edit->setToolTip(environment ? QStringLiteral("環境変数の指定が優先されています")
                                        : QStringLiteral("libpq の接続文字列"));
    form->addRow(QStringLiteral("接続文字列"), server_edit);
    const std::string account = account_name();
    name_edit = new QLineEdit(qs(current.reviewer_name));
    name_edit->setPlaceholderText(
        account.empty() ? QStringLiteral("空欄: この PC のアカウント名")
                        : QStringLiteral("空欄: アカウント名（%1）").arg(qs(account)));
    name_edit->setToolTip(QStringLiteral("訂正と確認の履歴に残る名前"));
    form->addRow(QStringLiteral("確認した人の名前"), name_edit);
    layout->addLayout(form);
    auto* hint = message_label(QStringLiteral(
        "パスワードは接続文字列に書かず、PostgreSQL のパスワードファイル（pgpass）に書いて"
        "ください。この PC 以外のサーバーには、証明書を確かめる TLS 接続"
        "（sslmode=verify-full）でだけ接続します。"));
    hint->setStyleSheet(QStringLiteral("color: #555;"));
    layout->addWidget(hint);

    check_button = new QPushButton(QStringLiteral("接続を確かめる"));
    check_button->setToolTip(
        environment ? QStringLiteral("環境変数が指定するサーバーに接続してみます")
                    : QStringLiteral("入力した接続文字列で接続してみます（保存はしません）"));
    check_label = message_label();
    layout->addWidget(check_button, 0, Qt::AlignLeft);
    layout->addWidget(check_label);

    auto* move_group = new QGroupBox(QStringLiteral("この PC の台帳"));
    auto* move_layout = new QVBoxLayout(move_group);
    move_button = new QPushButton(QStringLiteral("この PC の台帳を共有データベースに取り込む"));
    move_button->setToolTip(QStringLiteral(
        "この PC で読み取った回答を共有データベースに写します。共有データベースにある回答は"
        "そのまま残し、同じページを二度課金しません"));
    move_label = message_label();
    move_layout->addWidget(move_button, 0, Qt::AlignLeft);
    move_layout->addWidget(move_label);
    layout->addWidget(move_group);
    layout->addStretch(1);

    problem_label = message_label();
    problem_label->setStyleSheet(QString::fromLatin1(BAD_STYLE));
    problem_label->hide();
    layout->addWidget(problem_label);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_button = buttons->button(QDialogButtonBox::Ok);
    ok_button->setText(QStringLiteral("保存"));
    cancel_button = buttons->button(QDialogButtonBox::Cancel);
    cancel_button->setText(QStringLiteral("キャンセル"));
    connect(buttons, &QDialogButtonBox::accepted, this, &DatabaseSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DatabaseSettingsDialog::reject);
    layout->addWidget(buttons);

    connect(check_button, &QPushButton::clicked, this, &DatabaseSettingsDialog::_check);
    connect(move_button, &QPushButton::clicked, this, &DatabaseSettingsDialog::_move);
    connect(server_edit, &QLineEdit::textChanged, this, [this] {
        check_label->clear();
        _show_move_target();
    });
    _show_move_target();
    resize(660, 520);
}

DatabaseSettings DatabaseSettingsDialog::settings() const {
    DatabaseSettings settings = _current;
    settings.server = text_of(server_edit->text());
    settings.reviewer_name = text_of(name_edit->text());
    return settings;
}

void DatabaseSettingsDialog::accept() {
    if (_moving) return;
    if (const std::optional<std::string> problem = database_settings_problem(settings())) {
        problem_label->setText(qs(*problem));
        problem_label->show();
        return;
    }
    problem_label->hide();
    QDialog::accept();
}

void DatabaseSettingsDialog::reject() {
    if (_moving) return;
    QDialog::reject();
}

void DatabaseSettingsDialog::_check() {
    // The server in use when the environment variable decides; else the string as typed.
    const std::optional<StoreLocation> named = store_named_by_environment();
    const QString typed = server_edit->text();
    auto* worker =
        new ServerCheckWorker(named ? named->server : text_of(typed), !named.has_value());
    _checking = true;
    check_label->setStyleSheet(QString());
    check_label->setText(QStringLiteral("接続しています…"));
    // An outcome for a string typed over meanwhile is not told: it would name the wrong one.
    const auto ended = [this, typed](bool usable, const QString& text) {
        _checking = false;
        _update_buttons();
        if (server_edit->text() != typed) return;
        check_label->setStyleSheet(QString::fromLatin1(usable ? GOOD_STYLE : BAD_STYLE));
        check_label->setText(text);
    };
    connect(worker, &ServerCheckWorker::finished, this, ended);
    connect(worker, &ServerCheckWorker::failed, this,
            [ended](const QString& message) { ended(false, message); });
    _update_buttons();
    _run_in_thread(worker);
}

void DatabaseSettingsDialog::_move() {
    const MoveTarget target = ledger_move_target(text_of(server_edit->text()));
    if (!target.to) return;
    auto* worker = new LedgerMoveWorker(*target.to);
    _moving = true;
    move_label->setStyleSheet(QString());
    move_label->setText(QStringLiteral("この PC の台帳を取り込んでいます…"));
    const auto ended = [this](bool moved, const QString& text) {
        _moving = false;
        move_label->setStyleSheet(QString::fromLatin1(moved ? GOOD_STYLE : BAD_STYLE));
        move_label->setText(text);
        _update_buttons();
    };
    connect(worker, &LedgerMoveWorker::finished, this,
            [ended](const QString& line) { ended(true, line); });
    connect(worker, &LedgerMoveWorker::failed, this,
            [ended](const QString& message) { ended(false, message); });
    _update_buttons();
    _run_in_thread(worker);
}

void DatabaseSettingsDialog::_show_move_target() {
    if (_moving) return;
    move_label->setStyleSheet(QString());
    move_label->setText(qs(ledger_move_target(text_of(server_edit->text())).text));
    _update_buttons();
}

void DatabaseSettingsDialog::_update_buttons() {
    check_button->setEnabled(!_checking);
    const bool has_target = ledger_move_target(text_of(server_edit->text())).to.has_value();
    move_button->setEnabled(has_target && !_moving);
    // The move goes to the server the field names, which stays as it is until the move is told.
    server_edit->setEnabled(!_moving);
    ok_button->setEnabled(!_moving);
    cancel_button->setEnabled(!_moving);
}

}  // namespace tavilo
