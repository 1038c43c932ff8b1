// The register on this computer: a full download then difference files imported from zip and
// CSV files in the published layout, each outcome of a lookup, and files that are refused
// while the register already imported goes on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/register/issuer_register.h"
#include "core/register/register_files.h"
#include "core/register/registration_check.h"
#include "support.h"
#include "testkit/register_files.h"

using namespace tavilo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::year_month_day INVOICE_DAY{2024y / 6 / 1};

IssuerRecord with(IssuerRecord r, const char* process, const char* disposal, const char* expire) {
    r.process = process;
    r.disposal_date = disposal;
    r.expire_date = expire;
    return r;
}

const std::string SOLE_PROPRIETOR = "T9000000000001";

class Register : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<IssuerRecord> full{
            testkit::corporation(1, "株式会社山田商事"),
            testkit::corporation(2, "株式会社北浜物産", "2025-04-01"),
            with(testkit::corporation(3, "合同会社みなと"), "04", "2024-03-31", ""),
            with(testkit::corporation(4, "有限会社タナカデンキ"), "03", "", "2024-05-01"),
            testkit::sole_proprietor(SOLE_PROPRIETOR),
            testkit::corporation(6, "株式会社きえる"),
        };
        testkit::write_register_zip(dir / testkit::full_file_name("20261130", "zip"),
                                    testkit::full_file_name("20261130", "csv"), full);
        IssuerRecord renamed = testkit::corporation(1, "株式会社山田商会");
        renamed.process = "02";
        renamed.update_date = "2026-12-05";
        testkit::write_register_zip(dir / testkit::difference_file_name("20261205", "zip"),
                                    testkit::difference_file_name("20261205", "csv"), {renamed});
        renamed.name = "株式会社山田ホールディングス";
        renamed.update_date = "2026-12-18";
        IssuerRecord deleted = testkit::corporation(6, "");
        deleted.process = "99";
        testkit::write_register_csv(
            dir / testkit::difference_file_name("20261218", "csv"),
            {renamed, testkit::corporation(7, "株式会社あたらしい", "2026-12-10"), deleted});
    }

    // Imports in the order given; the import sorts them itself.
    RegisterImport import_all() {
        return import_register_files(path,
                                     {dir / testkit::difference_file_name("20261218", "csv"),
                                      dir / testkit::full_file_name("20261130", "zip"),
                                      dir / testkit::difference_file_name("20261205", "zip")});
    }

    RegistrationCheck check(const std::string& number, const std::string& vendor,
                            std::optional<std::chrono::year_month_day> day = INVOICE_DAY) {
        const IssuerRegister issuers(path);
        return check_registration(&issuers, number, day, vendor);
    }

    testsupport::TempDir dir;
    fs::path path = dir / "data" / "registration_register.sqlite3";
};

TEST_F(Register, ImportsAFullFileThenItsDifferencesInDateOrder) {
    const RegisterImport done = import_all();
    EXPECT_EQ(done.full_records, 6);
    EXPECT_EQ(done.difference_files, 2);
    EXPECT_EQ(done.difference_records, 4);
    const std::string currency = "登録番号データ: 2026年11月30日時点（全件）＋差分 12月18日分まで";
    EXPECT_EQ(currency_line(IssuerRegister(path).currency()), currency);
    EXPECT_NE(done.line().find("全件 6件、差分 2ファイル 4件"), std::string::npos) << done.line();
    EXPECT_NE(done.line().find(currency), std::string::npos) << done.line();
    EXPECT_EQ(IssuerRegister(path).currency()->issuers, 6);  // one deleted, one new
    // The later difference's name stands.
    EXPECT_EQ(check(testkit::corporate_registration_number(1), "").registration->name,
              "株式会社山田ホールディングス");
    // The same differences again are already in: nothing changes, and the line says so.
    const RegisterImport again =
        import_register_files(path, {dir / testkit::difference_file_name("20261218", "csv")});
    EXPECT_EQ(again.difference_files, 0);
    ASSERT_EQ(again.skipped.size(), 1u);
    EXPECT_EQ(again.line().rfind("新しい登録番号データはありませんでした。登録番号データ: "
                                 "2026年11月30日時点（全件）＋差分 12月18日分まで",
                                 0),
              0u)
        << again.line();
    EXPECT_NE(again.line().find("取り込み済みのため使わなかった差分: diff_20261218.csv"),
              std::string::npos)
        << again.line();
}

TEST_F(Register, EachOutcomeOfALookupWithItsReason) {
    import_all();
    struct Case {
        const char* name;
        std::string number;
        const char* vendor;
        RegistrationOutcome outcome;
        const char* reason_part;
    };
    const Case cases[] = {
        {"qualified_abbreviated", testkit::corporate_registration_number(1),
         "(株)山田ホールディングス", RegistrationOutcome::qualified, ""},
        {"qualified_typed_loosely",
         "t" + testkit::corporate_registration_number(1).substr(1, 4) + "-" +
             testkit::corporate_registration_number(1).substr(5),
         "山田ホールディングス㈱", RegistrationOutcome::qualified, ""},
        {"old_name", testkit::corporate_registration_number(1), "株式会社山田商事",
         RegistrationOutcome::name_differs,
         "登録されている名称（株式会社山田ホールディングス）が取引先「株式会社山田商事」と合いませ"
         "ん"},
        {"registered_after_the_invoice", testkit::corporate_registration_number(2), "北浜物産",
         RegistrationOutcome::registered_later,
         "2024年6月1日）にはまだ登録されていません（登録は 2025年4月1日から）"},
        {"revoked_before", testkit::corporate_registration_number(3), "合同会社みなと",
         RegistrationOutcome::ended, "取り消されています（取消 2024年3月31日）"},
        {"lapsed_before", testkit::corporate_registration_number(4), "タナカデンキ",
         RegistrationOutcome::ended, "失効しています（失効 2024年5月1日）"},
        {"name_not_published", SOLE_PROPRIETOR, "田中商店", RegistrationOutcome::name_unknown,
         "氏名が公表されていない個人事業者"},
        {"deleted_by_a_difference", testkit::corporate_registration_number(6), "きえる",
         RegistrationOutcome::not_found, "が見つかりません（登録番号データ: 2026年11月30日時点"},
        {"never_registered", testkit::corporate_registration_number(500), "どこか",
         RegistrationOutcome::not_found, "が見つかりません"},
        {"no_number", "", "山田", RegistrationOutcome::no_number, "適格請求書ではありません"},
        {"twelve_digits", "T123456789012", "山田", RegistrationOutcome::misread, "数字が12桁"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegistrationCheck result = check(c.number, c.vendor);
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        EXPECT_NE(result.reason.find(c.reason_part), std::string::npos) << result.reason;
        EXPECT_EQ(result.needs_review(), c.outcome != RegistrationOutcome::qualified);
    }
    // The review panel's registration and dates.
    const RegistrationCheck revoked = check(testkit::corporate_registration_number(3), "");
    EXPECT_EQ(revoked.details, "登録 2023年10月1日〜（取消 2024年3月31日）　名称 合同会社みなと");
    // The day a registration lapses it no longer counts; the day before it still does.
    EXPECT_EQ(check(testkit::corporate_registration_number(4), "", 2024y / 5 / 1).outcome,
              RegistrationOutcome::ended);
    EXPECT_EQ(check(testkit::corporate_registration_number(4), "", 2024y / 4 / 30).outcome,
              RegistrationOutcome::qualified);
    EXPECT_EQ(
        check(testkit::corporate_registration_number(7), "株式会社あたらしい", 2026y / 12 / 10)
            .outcome,
        RegistrationOutcome::qualified);
    EXPECT_EQ(check(testkit::corporate_registration_number(1), "", std::nullopt).outcome,
              RegistrationOutcome::no_date);
}

TEST_F(Register, WithoutARegisterOnlyTheFormIsChecked) {
    const IssuerRegister none(path);  // nothing imported there
    EXPECT_FALSE(none.imported());
    EXPECT_EQ(currency_line(none.currency()),
              "登録番号データ: 取り込まれていません（登録番号は形だけを確かめます）");
    const RegistrationCheck plain =
        check_registration(&none, testkit::corporate_registration_number(1), INVOICE_DAY, "");
    EXPECT_EQ(plain.outcome, RegistrationOutcome::form_only);
    EXPECT_EQ(plain.reason,
              "登録番号の形だけを確かめました（登録番号データが取り込まれていません）");
    const RegistrationCheck failing =
        check_registration(nullptr, "T5011001098993", INVOICE_DAY, "");
    EXPECT_EQ(failing.outcome, RegistrationOutcome::form_only);
    EXPECT_NE(failing.reason.find("検査用数字と合いません"), std::string::npos) << failing.reason;
}

// What must stay true after a refused import: the register answers as before, and nothing
// of the refused files is left beside it.
void expect_register_unchanged(const fs::path& path) {
    const IssuerRegister issuers(path);
    EXPECT_EQ(currency_line(issuers.currency()),
              "登録番号データ: 2026年11月30日時点（全件）＋差分 12月18日分まで");
    EXPECT_EQ(check_registration(&issuers, testkit::corporate_registration_number(1), INVOICE_DAY,
                                 "株式会社山田ホールディングス")
                  .outcome,
              RegistrationOutcome::qualified);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

TEST_F(Register, ADamagedZipIsRefusedAndTheRegisterStaysWhole) {
    import_all();
    // A full download cut short, and one with its compressed bytes overwritten.
    std::vector<IssuerRecord> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back(testkit::corporation(i, "株式会社大量" + std::to_string(i)));
    const fs::path whole = dir / "whole.zip";
    testkit::write_register_zip(whole, "a.csv", many);
    const std::string bytes = testsupport::read_file(whole);
    const fs::path cut = dir / testkit::full_file_name("20261231", "zip");
    testsupport::write_file(cut, bytes.substr(0, bytes.size() / 2));
    std::string scrambled = bytes;
    for (std::size_t i = 200; i < 1200; ++i) scrambled[i] = char(scrambled[i] ^ 0x5A);
    const fs::path damaged = dir / testkit::difference_file_name("20261219", "zip");
    testsupport::write_file(damaged, scrambled);
    for (const fs::path& file : {cut, damaged}) {
        SCOPED_TRACE(file.filename().string());
        try {
            import_register_files(path, {file});
            ADD_FAILURE() << "imported";
        } catch (const RegisterLayoutError& refused) {
            const std::string text = refused.what();
            EXPECT_EQ(text.rfind(path_text(file.filename()), 0), 0u) << text;
            EXPECT_TRUE(text.find("zip ファイル") != std::string::npos) << text;
        }
        expect_register_unchanged(path);
    }
}

TEST_F(Register, AFileInAnotherLayoutIsRefusedWithItsLine) {
    import_all();
    const IssuerRecord good = testkit::corporation(8, "株式会社よい");
    struct Case {
        const char* name;
        std::string second_line;
        const char* reason;
    };
    const Case cases[] = {
        {"too_few_columns", "\"1\",\"T4011001098993\",\"01\"\r\n", "列が24ではなく3あります"},
        {"header_line",
         "一連番号,登録番号,事業者処理区分,訂正区分,人格区分,国内外区分,最新履歴,"
         "登録年月日,更新年月日,取消年月日,失効年月日,a,b,c,d,e,f,g,h,i,j,k,l,m\r\n",
         "1列目の一連番号が数字ではありません"},
        {"number_without_t", testkit::register_line(good).replace(5, 1, "X"),
         "2列目の登録番号が T と13桁の数字ではありません"},
        {"unknown_process",
         [&] {
             IssuerRecord r = good;
             r.process = "05";
             return testkit::register_line(r);
         }(),
         "3列目の事業者処理区分"},
        {"date_with_slashes",
         [&] {
             IssuerRecord r = good;
             r.registration_date = "2023/10/01";
             return testkit::register_line(r);
         }(),
         "8列目の登録年月日"},
        {"shift_jis_name",
         [&] {
             IssuerRecord r = good;
             r.name = "\x8a\x94\x8e\xae";
             return testkit::register_line(r);
         }(),
         "UTF-8"},
        {"revoked_without_date",
         [&] {
             IssuerRecord r = good;
             r.process = "04";
             return testkit::register_line(r);
         }(),
         "取消年月日がありません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / testkit::difference_file_name("20261220", "csv");
        testsupport::write_file(file, testkit::register_line(good) + c.second_line);
        try {
            import_register_files(path, {file});
            ADD_FAILURE() << "imported";
        } catch (const RegisterLayoutError& refused) {
            const std::string text = refused.what();
            EXPECT_NE(text.find("diff_20261220.csv の2行目: 登録番号データの形ではありません"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        // The good first line was not kept either: one transaction.
        EXPECT_TRUE(IssuerRegister(path).periods(good.number).empty());
        expect_register_unchanged(path);
    }
    // A full file in another layout: the new register is never put in place.
    const fs::path full = dir / testkit::full_file_name("20261231", "csv");
    testsupport::write_file(full, testkit::register_line(good) + "a,b\r\n");
    EXPECT_THROW(import_register_files(path, {full}), RegisterLayoutError);
    expect_register_unchanged(path);
}

TEST_F(Register, FilesWhoseNamesTellNothingOrDifferencesAloneAreRefused) {
    const fs::path renamed = dir / "register.zip";
    fs::copy_file(dir / testkit::full_file_name("20261130", "zip"), renamed);
    try {
        import_register_files(path, {renamed});
        ADD_FAILURE() << "imported";
    } catch (const RegisterLayoutError& refused) {
        EXPECT_NE(std::string(refused.what()).find("register.zip: 全件データか差分データか"),
                  std::string::npos)
            << refused.what();
    }
    try {
        import_register_files(path, {dir / testkit::difference_file_name("20261205", "zip")});
        ADD_FAILURE() << "imported";
    } catch (const RegisterError& refused) {
        EXPECT_NE(std::string(refused.what()).find("先に全件データを取り込んでください"),
                  std::string::npos)
            << refused.what();
    }
    EXPECT_FALSE(IssuerRegister(path).imported());
}

TEST_F(Register, ANewFullDownloadReplacesTheWholeRegister) {
    import_all();
    testkit::write_register_zip(dir / testkit::full_file_name("20261231", "zip"), "all.csv",
                                {testkit::corporation(9, "株式会社つぎ")});
    const RegisterImport done =
        import_register_files(path, {dir / testkit::full_file_name("20261231", "zip")});
    EXPECT_EQ(done.full_records, 1);
    const IssuerRegister issuers(path);
    EXPECT_EQ(currency_line(issuers.currency()), "登録番号データ: 2026年12月31日時点（全件）");
    EXPECT_TRUE(issuers.periods(testkit::corporate_registration_number(1)).empty());
    EXPECT_EQ(issuers.periods(testkit::corporate_registration_number(9)).size(), 1u);
}

}  // namespace
