// The language the windows speak: chosen from the environment, every text of
// every window translated, the English texts untouched, and nothing cut.
#include <algorithm>
#include <map>
#include <string>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTextLayout>

#include "gui_test_support.h"
#include "platform/language.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/about_dlg.h"
#include "ui/lumora_dlg.h"
#include "ui/new_user_pin.h"

using guitest::WhenShown;

namespace {

using Environment = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the c_str pointers it returns stay valid while the
// reader lives. A name that is absent gives nullptr, while a name set to nothing is still returned
// as found, as in the LANGUAGE case below.
platform::EnvironmentReader Reader(const Environment& environment)
{
    return [environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found != environment.end() ? found->second.c_str() : nullptr;
    };
}

// Lists the pairs as NAME=value in map order; it is used only as the message on failed
// expectations, so a failing case shows its inputs.
std::string Describe(const Environment& environment)
{
    std::string text;
    for (const auto& [name, value] : environment)
        text += name + "=" + value + " ";
    return text;
}

// For example, LC_ALL=de_AT.UTF-8@euro with LC_MESSAGES=zh_CN.UTF-8 must give just de_AT: LC_ALL
// wins, and the codeset and the @ modifier are dropped. An empty LANGUAGE is ignored, so LANG
// alone decides.
TEST(GuiLanguages, ReadsTheMessageLocaleAsGettextDoes)
{
    const std::pair<Environment, QStringList> cases[] = {
        {{}, {}},
        {{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "zh_CN.GB18030"}}, {"zh_CN"}},
        {{{"LC_ALL", "de_AT.UTF-8@euro"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, {"de_AT"}},
        // LANGUAGE lists the choices, except under C or POSIX.
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr:zh_CN.UTF-8::de"}}, {"fr", "zh_CN", "de"}},
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}, {}},
        {{{"LANG", "POSIX"}, {"LANGUAGE", "de"}}, {}},
        {{{"LANGUAGE", "de"}}, {}},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ""}}, {"en_US"}},
    };
    for (const auto& [environment, expected] : cases)
        EXPECT_EQ(platform::MessageLanguages(Reader(environment)), expected)
            << Describe(environment);
}

// The destructor installs translations for an empty environment, so a test that switched languages
// leaves the original texts for the tests after it.
class GuiLanguagesInstalled : public ::testing::Test
{
protected:
    ~GuiLanguagesInstalled() override { platform::InstallTranslations(Reader({})); }
};

TEST_F(GuiLanguagesInstalled, TakesTheFirstLanguageThatHasATranslation)
{
    struct Case
    {
        Environment environment;
        const char* installed;
        const char* unlock; // string 105 as then shown
    };
    // Under a C LANG with LANGUAGE=fr:zh:de, fr has no translation and zh must resolve to zh_CN.
    // An empty installed name means that no translation was loaded.
    const Case cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE", "Entsperren"},
        {{{"LANG", "de_CH.UTF-8"}}, "de_CH", "Entsperren"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN", "解锁"},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr:zh:de"}}, "zh_CN", "解锁"},
        // English asked for before German, a language without a translation,
        // the traditional script: the original texts.
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en:de"}}, "", "Unlock"},
        {{{"LANG", "fr_FR.UTF-8"}}, "", "Unlock"},
        {{{"LANG", "zh_TW.UTF-8"}}, "", "Unlock"},
        {{{"LANG", "C"}}, "", "Unlock"},
    };
    for (const Case& c : cases) {
        // The return value names the translation loaded; the LoadString check right after confirms
        // that the resource strings changed with it.
        EXPECT_EQ(platform::InstallTranslations(Reader(c.environment)), c.installed)
            << Describe(c.environment);
        EXPECT_EQ(platform::LoadString(res::IDS_UNLOCK), QString::fromUtf8(c.unlock))
            << Describe(c.environment);
    }
}

// The width and height `text` takes in `font` on one line, with the fonts that
// stand in for glyphs the font lacks.
QSizeF TextExtent(const QString& text, const QFont& font)
{
    // Ampersands mark mnemonic letters and are not drawn, so they are removed before measuring.
    QString drawn = text;
    drawn.remove(u'&');
    QTextLayout layout(drawn, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A very wide line keeps the text on one line, so the result is its natural single-line width
    // and one line's height.
    line.setLineWidth(1e6);
    layout.endLayout();
    return {line.naturalTextWidth(), line.height()};
}

// Each button, label and frame title of `window` shows its whole text.
void ExpectNothingCut(QWidget* window, const std::string& where)
{
    // Only direct children are checked; hidden ones are skipped because they take no room.
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isHidden())
            continue;
        if (auto* button = qobject_cast<QPushButton*>(child)) {
            const QSizeF text = TextExtent(button->text(), button->font());
            // The style's button margin is added to the text width, since the button draws its
            // text inside that margin.
            const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin);
            EXPECT_LE(text.width() + margin, button->width())
                << where << button->text().toStdString();
            EXPECT_LE(text.height(), button->height()) << where << button->text().toStdString();
        } else if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty()) {
            const QSizeF text = TextExtent(label->text(), label->font());
            EXPECT_LE(text.height(), label->contentsRect().height())
                << where << label->text().toStdString();
            // A label that wraps may take more lines, if it has room for them.
            if (label->wordWrap())
                EXPECT_LE(label->heightForWidth(label->width()), label->height())
                    << where << label->text().toStdString();
            else
                EXPECT_LE(text.width(), label->contentsRect().width())
                    << where << label->text().toStdString();
        } else if (auto* frame = qobject_cast<QGroupBox*>(child)) {
            // The title starts 8 px in; the frame's corner must stay clear after it.
            const QSizeF text = TextExtent(frame->title(), frame->font());
            EXPECT_LE(text.width() + 16, frame->width()) << where << frame->title().toStdString();
        }
    }
}

// Every text a window shows, by where it shows.
using Texts = std::map<std::string, QString>;

void CollectDialog(platform::CDialog* dialog, const std::string& prefix,
                   std::initializer_list<int> ids, Texts& texts)
{
    // Keys are the prefix plus the control id, for example "main 1003" for Unlock, matching the
    // keys of kEnglish; the caption gets its own key.
    texts[prefix + " caption"] = dialog->windowTitle();
    for (int id : ids)
        texts[prefix + " " + std::to_string(id)] = dialog->GetDlgItemText(id);
}

// Opens each window in turn in the language now installed, and the boxes of the
// PIN dialog; records their texts and checks that none is cut.
Texts ShowEveryWindow(const std::string& where)
{
    // Built in this order, so they are destroyed in reverse: the window goes before the state file
    // and its environment variable.
    Texts texts;
    guitest::ModalWatchdog watchdog;
    guitest::EmulatorState state("[slot 0]\nserial = DEMO0001\n");
    platform::MemoryMarker marker;
    CLumoraDlg mainWindow(LUMORA_EMULATOR_PATH, marker);
    platform::SetMainWindow(&mainWindow);
    // Every window is opened from inside the main window's modal loop. The About box comes from
    // the system command and the PIN dialog from its own DoModal; each is closed by its WhenShown
    // action, and then the main window rejects itself.
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        CollectDialog(dialog, "main",
                      {res::IDC_STEP1_FRAME, res::IDC_REGISTER, res::IDC_STEP2_FRAME,
                       res::IDC_UNLOCK, res::IDC_REPLY_LABEL, res::IDC_QUIT},
                      texts);
        // The first action of the system menu is taken as Close and the last as About.
        const QList<QAction*> menu = dialog->GetSystemMenu()->actions();
        texts["main menu close"] = menu.first()->text();
        texts["main menu about"] = menu.last()->text();
        ExpectNothingCut(dialog, where + " main window: ");

        WhenShown<CAboutDlg>([&](CAboutDlg* about) {
            CollectDialog(about, "about",
                          {res::IDC_ABOUT_LINE1, res::IDC_ABOUT_LINE2, res::IDC_ABOUT_LINE3,
                           res::IDC_ABOUT_LINE4, res::IDC_QUIT},
                          texts);
            ExpectNothingCut(about, where + " About box: ");
            about->reject();
        });
        // The WhenShown armed just above handles the About box this command opens.
        dialog->SendSysCommand(res::IDM_ABOUTBOX);

        CNewUserPin pin;
        WhenShown<CNewUserPin>([&](CNewUserPin* shown) {
            CollectDialog(
                shown, "pin",
                {res::IDC_NEW_PIN_LABEL, res::IDC_CONFIRM_PIN_LABEL, res::IDOK, res::IDCANCEL},
                texts);
            ExpectNothingCut(shown, where + " PIN dialog: ");
            shown->reject();
        });
        pin.DoModal();
        dialog->reject();
    });
    mainWindow.DoModal();
    platform::SetMainWindow(nullptr);

    // The box is built without a parent after the main window is gone, and shown without a modal
    // loop, so its texts can be read right away.
    const auto box = platform::BuildMessageBox({nullptr, res::IDS_PIN_MISMATCH,
                                                platform::LoadString(res::IDS_PIN_MISMATCH),
                                                platform::MsgIcon::Warning});
    box->show();
    texts["box text"] = box->text();
    texts["box button"] = box->buttons().value(0)->text();
    ExpectNothingCut(box.get(), where + " message box: ");
    // The box must be at least as wide as its title, so the title is not cut either.
    EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(box->windowTitle())) << where;
    box->close();
    return texts;
}

// The original texts, byte for byte.
const Texts kEnglish = {
    {"main caption", "Korvan Lumora"},
    {"main 1011", "Step 1: Insert Korvan Token and generate Challenge Code"},
    {"main 1001", "Generate Challenge Code"},
    {"main 1012", "Step2:  Input Response Code"},
    {"main 1003", "Unlock"},
    {"main 1005", "Reply Code"},
    {"main 1004", "Quit"},
    {"main menu close", "&Close"},
    {"main menu about", "&About Korvan Lumora ..."},
    {"about caption", "About Korvan Lumora "},
    {"about 1009", "Korvan Lumora 1.0"},
    {"about 1010", "Developed by the Korvan Lumora developers"},
    {"about 1007", "Copyright (C) 2026 Korvan Lumora developers"},
    {"about 1008", "https://korvan-lumora.example.org"},
    {"about 1004", "Quit"},
    {"pin caption", "Input User PIN"},
    {"pin 1015", "Input User PIN:"},
    {"pin 1016", "Confirm User PIN:"},
    {"pin 1", "OK"},
    {"pin 2", "Cancel"},
    {"box text", "Confirm PIN is different from Input!"},
    {"box button", "OK"},
};

// Names and addresses stay as they are in every language.
const char* const kNeverTranslated[] = {"main caption", "about 1009", "about 1008"};

// One language row. When english is true, the windows must show kEnglish exactly; otherwise only
// the texts in expected are compared exactly, and every other text must differ from the English
// one.
struct LocaleCase
{
    const char* name;
    Environment environment;
    bool english;
    Texts expected; // texts to find exactly; translated rows check these
};

TEST_F(GuiLanguagesInstalled, EveryWindowInEveryLanguage)
{
    // fr_FR has no translation and falls back to English. The zh_CN box button comes from Qt's own
    // translations, not the tool's.
    const LocaleCase cases[] = {
        {"C", {{"LANG", "C"}}, true, kEnglish},
        {"en_US", {{"LANG", "en_US.UTF-8"}}, true, kEnglish},
        {"fr_FR, no translation", {{"LC_ALL", "fr_FR.UTF-8"}}, true, kEnglish},
        {"de_DE",
         {{"LANG", "de_DE.UTF-8"}},
         false,
         {{"main 1003", "Entsperren"},
          {"main 1012", "Schritt 2: Antwortcode eingeben"},
          {"pin 2", "Abbrechen"},
          {"pin caption", "Benutzer-PIN eingeben"},
          {"about caption", "Über Korvan Lumora "},
          {"box text", "Die bestätigte PIN stimmt nicht mit der Eingabe überein!"}}},
        {"zh_CN",
         {{"LANG", "zh_CN.UTF-8"}},
         false,
         {{"main 1003", "解锁"},
          {"main 1001", "生成挑战码"},
          {"pin 1", "确定"},
          {"pin 2", "取消"},
          {"box text", "两次输入的 PIN 码不一致！"},
          // Qt's own button text, from Qt's translations.
          {"box button", "确定"}}},
    };
    for (const LocaleCase& c : cases) {
        platform::InstallTranslations(Reader(c.environment));
        const Texts shown = ShowEveryWindow(c.name);
        // There must be as many texts as kEnglish has, 22, so a window that lost a text fails here
        // before any lookup by key.
        ASSERT_EQ(shown.size(), kEnglish.size()) << c.name;
        for (const auto& [where, text] : c.expected)
            EXPECT_EQ(shown.at(where), text) << c.name << ": " << where;
        if (c.english)
            continue;
        // For translated rows, names and addresses must equal the English text and every other
        // text must change. The two OK buttons are skipped, because OK is also the German word.
        for (const auto& [where, english] : kEnglish) {
            const bool kept = std::find(std::begin(kNeverTranslated), std::end(kNeverTranslated),
                                        where) != std::end(kNeverTranslated);
            // "OK" is German as well.
            if (where == "pin 1" || where == "box button")
                continue;
            if (kept)
                EXPECT_EQ(shown.at(where), english) << c.name << ": " << where;
            else
                EXPECT_NE(shown.at(where), english) << c.name << ": " << where;
        }
    }
}

TEST_F(GuiLanguagesInstalled, EachButtonAndLabelledFieldGetsAFreeLetterOfItsText)
{
    struct Case
    {
        Environment environment;
        QStringList main; // Generate, Unlock, Quit, the reply label
        QStringList pin;  // OK, Cancel, the two labels
    };
    const Case cases[] = {
        {{{"LANG", "C"}},
         {"&Generate Challenge Code", "&Unlock", "&Quit", "&Reply Code"},
         {"&OK", "&Cancel", "&Input User PIN:", "Confirm &User PIN:"}},
        {{{"LANG", "de_DE.UTF-8"}},
         {"&Challenge-Code erzeugen", "&Entsperren", "&Beenden", "&R\u00FCckmeldung"},
         {"&OK", "&Abbrechen", "&Benutzer-PIN:", "Benutzer-&PIN best\u00E4tigen:"}},
        // No letter of its own in a Chinese text: none is added, nothing changes.
        {{{"LANG", "zh_CN.UTF-8"}},
         {"\u751F\u6210\u6311\u6218\u7801", "\u89E3\u9501", "\u9000\u51FA",
          "\u8FD4\u56DE\u4FE1\u606F"},
         {"\u786E\u5B9A", "\u53D6\u6D88", "\u7528\u6237 &PIN \u7801\uFF1A",
          "\u786E\u8BA4\u7528\u6237 P&IN \u7801\uFF1A"}},
    };
    // Reads the raw text of each button or label, ampersands included. An id that is neither adds
    // nothing, so the list comes out short and fails the comparison.
    const auto rawTexts = [](platform::CDialog* dialog, std::initializer_list<int> ids) {
        QStringList texts;
        for (int id : ids) {
            if (auto* button = qobject_cast<QPushButton*>(dialog->GetDlgItem(id)))
                texts << button->text();
            else if (auto* label = qobject_cast<QLabel*>(dialog->GetDlgItem(id)))
                texts << label->text();
        }
        return texts;
    };
    for (const Case& c : cases) {
        platform::InstallTranslations(Reader(c.environment));
        // A fresh watchdog, state file and main window for each language, so each case opens its
        // windows under the translation just installed.
        guitest::ModalWatchdog watchdog;
        guitest::EmulatorState state("[slot 0]\nserial = DEMO0001\n");
        platform::MemoryMarker marker;
        CLumoraDlg mainWindow(LUMORA_EMULATOR_PATH, marker);
        QStringList mainTexts, pinTexts;
        WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
            mainTexts = rawTexts(
                dialog, {res::IDC_REGISTER, res::IDC_UNLOCK, res::IDC_QUIT, res::IDC_REPLY_LABEL});
            dialog->reject();
        });
        mainWindow.DoModal();
        CNewUserPin pin;
        WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
            pinTexts = rawTexts(dialog, {res::IDOK, res::IDCANCEL, res::IDC_NEW_PIN_LABEL,
                                         res::IDC_CONFIRM_PIN_LABEL});
            dialog->reject();
        });
        pin.DoModal();
        EXPECT_EQ(mainTexts, c.main) << Describe(c.environment);
        EXPECT_EQ(pinTexts, c.pin) << Describe(c.environment);
    }
}

} // namespace
