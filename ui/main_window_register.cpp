// Downloaded register files of invoice issuers into the register on this computer: chosen in
// the file dialog, imported on a worker thread, the progress on the status line and the result
// in a box.
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <vector>

#include "core/register/issuer_register.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"
#include "ui/workers.h"

namespace tavilo {

void MainWindow::import_register() {
    const QStringList chosen = dialogs().open_file_names(
        this, QStringLiteral("登録番号データ（公表サイトの全件・差分ファイル）を選ぶ"),
        QStringLiteral("登録番号データ (*.zip *.csv);;すべてのファイル (*)"));
    if (chosen.isEmpty()) return;
    std::vector<std::filesystem::path> files;
    for (const QString& file : chosen) files.push_back(to_path(file));
    auto* worker = new RegisterImportWorker(default_register_path(), std::move(files));
    register_button->setEnabled(false);
    status_label->setText(QStringLiteral("登録番号データを取り込み中…"));
    connect(worker, &RegisterImportWorker::progress, this,
            [this](const QString& line) { status_label->setText(line); });
    connect(worker, &RegisterImportWorker::finished, this, [this](const QString& line) {
        register_button->setEnabled(true);
        status_label->setText(line);
        dialogs().information(this, QStringLiteral("登録番号データ"), line);
    });
    connect(worker, &RegisterImportWorker::failed, this, [this](const QString& message) {
        register_button->setEnabled(true);
        const QString text =
            QStringLiteral("登録番号データを取り込めませんでした。前のデータはそのままです。\n") +
            message;
        status_label->setText(text);
        dialogs().warning(this, QStringLiteral("登録番号データ"), text);
    });
    _run_in_thread(worker);
}

}  // namespace tavilo
