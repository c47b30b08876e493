// Modal dialogs built from the layouts in res/, with the framework behaviour the
// windows were written against: controls by id, data exchange, OnInitDialog
// before the window shows, EndDialog, and a window menu.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QDialog>
#include <QFont>
#include <QMenu>
#include <QString>

#include "res/dialog_template.h"

namespace platform {

inline constexpr unsigned SC_CLOSE = 0xF060;

class CDialog;

// One pass of data exchange between controls and members.
class CDataExchange
{
public:
    CDataExchange(CDialog& dialog, bool saveAndValidate)
        : m_dialog(dialog), m_bSaveAndValidate(saveAndValidate)
    {
    }

    CDialog& m_dialog;
    const bool m_bSaveAndValidate; // true: controls to members
    bool m_bFailed = false;        // a check refused the data; later exchanges are skipped
    int m_idLastControl = 0;
};

// Control text <-> `value`.
void DDX_Text(CDataExchange& dx, int id, QString& value);
// Loading: limits the last exchanged edit to `maxChars`. Saving: refuses a longer
// `value` with the framework's warning and fails the exchange.
void DDV_MaxChars(CDataExchange& dx, const QString& value, int maxChars);

class CDialog : public QDialog
{
    Q_OBJECT
public:
    // `parent` null: the dialog is owned by the main window while it runs.
    explicit CDialog(int templateId, QWidget* parent = nullptr);
    ~CDialog() override;

    // Builds the controls, runs OnInitDialog and, unless that already ended the
    // dialog, shows it modally. Returns the EndDialog value, or -1 when the
    // dialog could not be created. The controls are gone when it returns.
    int DoModal();
    // Ends the modal run with `result`; from OnInitDialog the window never shows.
    void EndDialog(int result);

    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    void SetWindowText(const QString& text) { setWindowTitle(text); }
    // Runs DoDataExchange; false when a check refused the data.
    bool UpdateData(bool saveAndValidate = true);

    // The window menu (right click, Menu key, Shift+F10); null when the layout has none.
    QMenu* GetSystemMenu() const { return m_systemMenu; }
    // Opens the window menu at `globalPos` and runs the chosen command.
    void TrackSystemMenu(const QPoint& globalPos);
    // Runs a window-menu command as if it had been chosen.
    void SendSysCommand(unsigned id) { OnSysCommand(id); }

    // Ties a static text to the field it names: its Alt+letter goes there and
    // assistive tools read it as the field's label.
    void SetBuddy(int labelId, int fieldId);
    // What assistive tools say for a control: `name` in place of its text, and
    // `description` for more; an empty one leaves what Qt derives.
    void SetAccessibleText(int id, const QString& name, const QString& description = {});

    // Pixels for dialog units of this dialog's font.
    int DialogUnitsToPixelsX(int units) const;
    int DialogUnitsToPixelsY(int units) const;

protected:
    virtual bool OnInitDialog();
    virtual void DoDataExchange(CDataExchange& dx);
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnSysCommand(unsigned id);
    // The controls still exist; runs after every modal run, including a failed start.
    virtual void OnDestroy() {}

    // Message map: a button's click and an edit's change notification.
    void OnCommandId(int id, std::function<void()> handler);
    void OnEditChange(int id, std::function<void()> handler);

    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

public slots:
    void accept() override;
    void reject() override;
    void done(int result) override;

private:
    bool CreateControls();
    void ArrangeReadingOrder();
    void AssignMnemonics();
    void FitToTexts();
    void DestroyControls();
    void OnCommand(int id);
    void OnEnterKey();

    const res::DialogTemplate* m_template;
    QWidget* m_pParentWnd;
    Qt::WindowFlags m_windowFlags;
    QFont m_dialogFont;
    int m_baseX = 0;
    int m_baseY = 0;
    std::vector<std::pair<int, QWidget*>> m_controls;
    std::map<int, std::function<void()>> m_commandHandlers;
    std::map<int, std::function<void()>> m_changeHandlers;
    // Where an Alt+letter marker was put into a control's text; GetDlgItemText
    // leaves it out, so the text reads as it was set.
    std::map<int, qsizetype> m_mnemonics;
    QMenu* m_systemMenu = nullptr;
    int m_result = -1;
    bool m_ended = false;
    bool m_running = false;
};

// Adds a command to a window menu; OnSysCommand receives `id` when it is chosen.
QAction* AppendMenu(QMenu* menu, unsigned id, const QString& text);

// The application's main window: the owner of dialogs and boxes given no parent.
void SetMainWindow(QWidget* window);
QWidget* MainWindow();

} // namespace platform
