// Writing the sheet in the format chosen in the save dialog, and the export settings dialog.
#include <QLabel>
#include <QStringList>
#include <exception>
#include <optional>
#include <string>

#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/review/sheet.h"
#include "core/session/reading_session.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"

namespace tavilo {

namespace {

// The settings kept, or the defaults with why the kept ones could not be read.
struct LoadedSettings {
    ExportSettings settings;
    std::optional<std::string> problem;
};

LoadedSettings load_settings() {
    try {
        return {load_export_settings(), std::nullopt};
    } catch (const std::exception& failure) {
        return {ExportSettings{}, std::string(failure.what())};
    }
}

QString joined_lines(const std::vector<std::string>& lines) {
    QStringList texts;
    for (const std::string& line : lines) texts << qs(line);
    return texts.join(QChar('\n'));
}

}  // namespace

void MainWindow::export_csv() {
    if (!_sheet || _sheet->rows.empty()) {
        dialogs().information(this, QStringLiteral("書き出せません"),
                              QStringLiteral("先に読み取ってください"));
        return;
    }
    LoadedSettings loaded = load_settings();
    const ExportFormat* offered = find_format(loaded.settings.format);
    if (!offered) offered = &default_format();

    const std::filesystem::path folder = _folder ? *_folder : std::filesystem::path(u8"書類");
    const std::filesystem::path start = _folder ? *_folder : to_path(QDir::homePath());
    const QString suggested = native(start / default_export_filename(folder, *offered));
    QString selected = qs(std::string(offered->file_filter));
    const QString chosen = dialogs().save_file_name(this, QStringLiteral("CSV の保存先"), suggested,
                                                    qs(file_filters()), &selected);
    if (chosen.isEmpty()) return;
    const ExportFormat* chosen_format = format_for_filter(selected.toStdString());
    const ExportFormat& format = chosen_format ? *chosen_format : *offered;

    // Accounts and tax categories decide what gets posted: never guess them from defaults when
    // the person's own settings cannot be read or used. Checked before the question, and again
    // as the file is written, by the one check tavilo-read makes too.
    const QString mend_settings =
        QStringLiteral("\n「書き出しの設定」で設定し直すと、このファイルを置き換えます");
    try {
        usable_export_settings(format);
    } catch (const ExportSettingsError& failure) {
        dialogs().warning(this, QStringLiteral("書き出せませんでした"),
                          qs(failure.what()) + mend_settings);
        return;
    }
    if (const std::optional<std::string> question = pending_question(*_sheet, format)) {
        if (!dialogs().question(this, QStringLiteral("未確認の項目があります"), qs(*question)))
            return;
    }
    WrittenExport written;
    try {
        written = export_sheet(*_sheet, format, to_path(chosen));
    } catch (const ExportSettingsError& failure) {
        dialogs().warning(this, QStringLiteral("書き出せませんでした"),
                          qs(failure.what()) + mend_settings);
        return;
    } catch (const std::exception& failure) {
        dialogs().warning(this, QStringLiteral("書き出せませんでした"), qs(failure.what()));
        return;
    }
    const ExportReport& report = written.report;

    QString status = format.own_csv() ? QStringLiteral("CSV を書き出しました: ")
                                      : qs(std::string(format.display_name)) +
                                            QStringLiteral(" を書き出しました: ");
    status += native(report.path);
    if (!format.own_csv())
        status += QStringLiteral("（借方 %1／貸方 %2）")
                      .arg(qs(written.settings.debit_account), qs(written.settings.credit_account));
    // Offered first next time; a file that could not be read is left for the person to mend.
    if (!loaded.problem && loaded.settings.format != format.name) {
        loaded.settings.format = std::string(format.name);
        try {
            save_export_settings(loaded.settings);
        } catch (const std::exception&) {
            // Only the next dialog's first choice is lost; the written file is what matters.
        }
    }
    status_label->setText(status);
    if (const std::vector<std::string> notes = report.notes(); !notes.empty())
        dialogs().information(this, QStringLiteral("書き出しました"),
                              native(report.path) + QStringLiteral("\n\n") + joined_lines(notes));
}

void MainWindow::edit_export_settings() {
    LoadedSettings loaded = load_settings();
    if (loaded.problem)
        dialogs().warning(this, QStringLiteral("書き出しの設定"),
                          qs(*loaded.problem) +
                              QStringLiteral("\n既定の設定で開きます。保存すると、このファイルを"
                                             "置き換えます"));
    const std::vector<std::string> vendors =
        _sheet ? sheet_vendors(*_sheet) : std::vector<std::string>{};
    const std::optional<ExportSettings> edited =
        dialogs().export_settings(this, loaded.settings, vendors);
    if (!edited) return;
    try {
        save_export_settings(*edited);
    } catch (const std::exception& failure) {
        dialogs().warning(this, QStringLiteral("書き出しの設定"), qs(failure.what()));
        return;
    }
    status_label->setText(QStringLiteral("書き出しの設定を保存しました"));
}

}  // namespace tavilo
