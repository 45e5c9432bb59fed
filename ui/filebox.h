#ifndef QUARN_UI_FILEBOX_H
#define QUARN_UI_FILEBOX_H

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QDomElement;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QTextEdit;

// The attachments of one log record, as the log keeper saved them on the
// master: an index page with one link per attachment and a page per kind
// (HTML, text, picture, form). Only names of the log keeper's own form
// (digits, optionally "_" and digits, and a known suffix) from a plain
// machine folder under the attachment folder are ever opened; any other name
// is listed with an empty kind and never read. HTML shows without script and
// loads images only from the attachment's own folder; forms load with no
// plug-ins and are shown disabled.
class FileBox : public QDialog {
    Q_OBJECT
public:
    // Fills a loaded form's widgets from the values element of its ".att"
    // file. Without one installed, the attribute panel fills it as it fills
    // a node's pages.
    using FormFiller = std::function<void(QWidget* form, QDomElement const& values)>;
    static void setFormFiller(FormFiller const& filler);

    FileBox(QWidget* parent, QStringList const& files, QString const& sourceMachine, QString const& logNumber);
    ~FileBox() override;

    // The folder that holds every machine's attachment folder.
    static QString attachmentFolder();
    // The kind text of a name; empty for a name that is never opened.
    static QString kindOf(QString const& name);
    // The file a name of the machine stands for; empty when the machine or
    // the name is not of the log keeper's form, or when the path leaves the
    // attachment folder.
    static QString attachmentPath(QString const& sourceMachine, QString const& name);

    QString indexHtml() const { return msIndexHtml; }
    QStackedWidget* pages() const { return mpoPages; }
    QTextBrowser* indexBrowser() const { return mpoIndex; }
    QTextBrowser* webView() const { return mpoWeb; }
    QTextEdit* textView() const { return mpoText; }
    QLabel* pictureView() const { return mpoPicture; }
    QFrame* screenView() const { return mpoScreen; }
    // The form shown last; null before any.
    QWidget* shownForm() const { return mpoForm; }

public Q_SLOTS:
    void showFileList();
    void showFile(QUrl roLink);

private:
    void showScreen(QString const& path);

    QString msIndexHtml;
    QStackedWidget* mpoPages;
    QTextBrowser* mpoIndex;
    QTextBrowser* mpoWeb;
    QTextEdit* mpoText;
    QLabel* mpoPicture;
    QFrame* mpoScreen;
    QWidget* mpoForm = nullptr;
    QPushButton* mpoShowIndex;
    QPushButton* mpoClose;
};

#endif
