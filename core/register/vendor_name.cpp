#include "core/register/vendor_name.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>

namespace tavilo {

namespace {

// A company form and the ways it is written, after NFKC (which turns ㈱ into "(株)" and
// full-width brackets into ASCII ones). Longest writings first within each form.
struct CompanyForm {
    const char* name;
    std::array<const char*, 6> writings;
};

const CompanyForm COMPANY_FORMS[] = {
    {"株式会社", {"株式会社", "カブシキガイシャ", "カブシキカイシャ", "(株)", "(カ)", "K.K."}},
    {"有限会社", {"有限会社", "ユウゲンガイシャ", "ユウゲンカイシャ", "(有)", "(ユ)", nullptr}},
    {"合同会社", {"合同会社", "ゴウドウガイシャ", "ゴウドウカイシャ", "(同)", "(ド)", nullptr}},
    {"合資会社", {"合資会社", "ゴウシガイシャ", "ゴウシカイシャ", "(資)", "(シ)", nullptr}},
    {"合名会社", {"合名会社", "ゴウメイガイシャ", "ゴウメイカイシャ", "(名)", "(メ)", nullptr}},
    {"一般社団法人", {"一般社団法人", "(一社)", nullptr, nullptr, nullptr, nullptr}},
    {"一般財団法人", {"一般財団法人", "(一財)", nullptr, nullptr, nullptr, nullptr}},
    {"公益社団法人", {"公益社団法人", "(公社)", nullptr, nullptr, nullptr, nullptr}},
    {"公益財団法人", {"公益財団法人", "(公財)", nullptr, nullptr, nullptr, nullptr}},
    {"特定非営利活動法人", {"特定非営利活動法人", "NPO法人", "(特非)", nullptr, nullptr, nullptr}},
    {"医療法人", {"医療法人", "(医)", nullptr, nullptr, nullptr, nullptr}},
    {"社会福祉法人", {"社会福祉法人", "(福)", nullptr, nullptr, nullptr, nullptr}},
    {"学校法人", {"学校法人", "(学)", nullptr, nullptr, nullptr, nullptr}},
    {"宗教法人", {"宗教法人", "(宗)", nullptr, nullptr, nullptr, nullptr}},
};

// NFKC, then without blanks (of any width) and the dots and commas names are written with.
QString plain(std::string_view name) {
    const QString wide = QString::fromUtf8(name.data(), qsizetype(name.size()))
                             .normalized(QString::NormalizationForm_KC);
    QString out;
    out.reserve(wide.size());
    for (const QChar c : wide) {
        if (c.isSpace() || c == u'・' || c == u'･' || c == u',' || c == u'、') continue;
        out += c;
    }
    return out;
}

struct Split {
    QString core;
    QString form;
};

// The name with one company form taken off its start or its end.
Split split(std::string_view name) {
    QString text = plain(name);
    for (const CompanyForm& form : COMPANY_FORMS) {
        for (const char* writing : form.writings) {
            if (!writing) break;
            const QString w = plain(writing);
            if (text.size() > w.size() && text.startsWith(w, Qt::CaseInsensitive))
                return {text.mid(w.size()), QString::fromUtf8(form.name)};
            if (text.size() > w.size() && text.endsWith(w, Qt::CaseInsensitive))
                return {text.left(text.size() - w.size()), QString::fromUtf8(form.name)};
        }
    }
    return {text, {}};
}

}  // namespace

std::string name_core(std::string_view name) { return split(name).core.toStdString(); }

std::string company_form(std::string_view name) { return split(name).form.toStdString(); }

bool same_vendor(std::string_view read, std::string_view registered) {
    const Split a = split(read);
    const Split b = split(registered);
    if (a.core.isEmpty() || a.core.compare(b.core, Qt::CaseInsensitive) != 0) return false;
    return a.form.isEmpty() || b.form.isEmpty() || a.form == b.form;
}

}  // namespace tavilo
