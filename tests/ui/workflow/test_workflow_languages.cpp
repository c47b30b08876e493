// The whole workflow in the user's language: every text of both steps, the PIN
// dialog and the boxes comes out translated, but for the reply field, which
// keeps the original texts in every language.
#include "platform/language.h"
#include "res/resource.h"
#include "ui/new_user_pin.h"
#include "workflow_support.h"

namespace workflow {
namespace {

// Resets the language after each test, because a test here installs its own translations.
class GuiWorkflowLanguages : public WorkflowTest
{
protected:
    void TearDown() override
    {
        // A lookup that answers nullptr for every name leaves no language set, so none carries
        // over into later tests.
        platform::InstallTranslations([](const char*) -> const char* { return nullptr; });
        WorkflowTest::TearDown();
    }
};

// The six texts read during one run; each is compared by its start only.
struct Seen
{
    QString registered, statusRegistered, pinCaption, pinRule, unlocked, statusUnlocked;
};

// One language to run: what the environment lookup answers for LANGUAGE, the expected start of
// each text, and the full success box text.
struct LanguageCase
{
    const char* language; // LANGUAGE, under LANG=C.UTF-8
    Seen expected;        // the start of each text
    const char* box;      // the success box
};

// Runs a whole window per language in one test, with a fresh token each time. The reply field
// texts stay the same in every language.
TEST_F(GuiWorkflowLanguages, BothStepsSpeakTheLanguageAsked)
{
    const LanguageCase cases[] = {
        {"de",
         {"SN、Cert Transmit Success", "Der Token ist registriert.", "Benutzer-PIN eingeben",
          "4 bis 16 Zeichen", "Unlock Success",
          "Die Benutzer-PIN des Tokens ist jetzt die neue PIN."},
         "Entsperren erfolgreich! "},
        {"zh_CN",
         {"SN、Cert Transmit Success", "令牌已注册。", "输入用户 PIN 码", "4 至 16 个字符",
          "Unlock Success", "令牌的用户 PIN 码已更新为新的 PIN 码。"},
         "解锁成功！ "},
        // No translation: the original texts, the comma read as GB18030.
        {"fr",
         {"SN、Cert Transmit Success", "The token is registered.", "Input User PIN",
          "4 to 16 characters", "Unlock Success", "The token's user PIN is now the new PIN."},
         "Unlock success! "},
    };
    for (const LanguageCase& c : cases) {
        // The lookup answers LANG with "C.UTF-8" and LANGUAGE with the case's language, and any
        // other name with nullptr.
        platform::InstallTranslations([&c](const char* name) -> const char* {
            if (std::string(name) == "LANG")
                return "C.UTF-8";
            return std::string(name) == "LANGUAGE" ? c.language : nullptr;
        });
        MakeToken();
        // Boxes pile up across the loop, so BoxIds(boxesBefore) and back() below look only at this
        // language's run.
        const std::size_t boxesBefore = m_boxes.m_entries.size();
        Seen seen;
        RunWindow([&](CLumoraDlg& dialog) {
            Press(dialog, res::IDC_REGISTER);
            seen.registered = Text(dialog, res::IDC_REPLY);
            seen.statusRegistered = dialog.StatusText();
            TypeServiceCode(dialog, QString::fromStdString(m_service.CodeFor(kSerial)));
            PinAnswerer pin(QStringLiteral("1234abcd"), [&](CNewUserPin& shown) {
                seen.pinCaption = shown.windowTitle();
                seen.pinRule = shown.GetDlgItemText(res::IDC_PIN_RULE);
            });
            Press(dialog, res::IDC_UNLOCK);
            seen.unlocked = Text(dialog, res::IDC_REPLY);
            seen.statusUnlocked = dialog.StatusText();
        });
        const std::pair<QString, QString> texts[] = {
            {seen.registered, c.expected.registered},
            {seen.statusRegistered, c.expected.statusRegistered},
            {seen.pinCaption, c.expected.pinCaption},
            {seen.pinRule, c.expected.pinRule},
            {seen.unlocked, c.expected.unlocked},
            {seen.statusUnlocked, c.expected.statusUnlocked},
        };
        // Each text is checked by prefix; the message names the language and shows the full text.
        for (const auto& [shown, start] : texts)
            EXPECT_TRUE(shown.startsWith(start)) << c.language << ": " << shown.toStdString();
        ASSERT_EQ(BoxIds(boxesBefore), std::vector<unsigned>{res::IDS_UNLOCK_SUCCESS})
            << c.language;
        // back() is this run's box, since exactly one new box was asserted just above.
        EXPECT_EQ(m_boxes.m_entries.back().text, QString::fromUtf8(c.box)) << c.language;
    }
}

} // namespace
} // namespace workflow
