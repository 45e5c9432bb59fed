/*
 * Lists the attachments of a log record and shows the chosen one on a page of its kind. The
 * constructor builds the pages and an index whose links come from attachmentPath; a click reaches
 * showFile, which checks the path again, picks a reader by suffix and then switches the page.
 * Forms go on to showScreen, which fills them from a neighbouring ".att" file. An attachment that
 * cannot be read returns before the switch, so the page on display stays. The form filler is
 * shared by all boxes of the process.
 */
#include "ui/filebox.h"
#include "ui/attributearea.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <QUiLoader>

namespace {

// The values are the positions in the page stack, so they must agree with the insertWidget calls
// in the constructor.
enum PageE { ePageIndex = 0, ePageWeb = 1, ePageText = 2, ePagePicture = 3, ePageScreen = 4 };

FileBox::FormFiller& formFiller()
{
    // Starts as an empty function, which tests false in showScreen and selects the attribute panel
    // instead.
    static FileBox::FormFiller filler;
    return filler;
}

QRegularExpression const& attachmentName()
{
    // The anchors make the whole name match, and the pattern has no room for a slash. "12.txt" and
    // "12_3.png" pass; "12_.png", "12.PNG" and "../12.txt" do not.
    static QRegularExpression const pattern(
        QStringLiteral("\\A[0-9]+(_[0-9]+)?\\.(html|htm|txt|png|jpg|jpeg|ui)\\z"));
    return pattern;
}

bool plainMachine(QString const& machine)
{
    // The machine becomes one folder name in a path, so slashes and an empty text must fail. The
    // dot is allowed inside names, which is why "." and ".." need their own test below.
    static QRegularExpression const pattern(QStringLiteral("\\A[A-Za-z0-9._@-]+\\z"));
    return machine != QLatin1String(".") && machine != QLatin1String("..") && pattern.match(machine).hasMatch();
}

// True when the path, links resolved, lies below the folder.
bool inside(QString const& path, QString const& folder)
{
    // canonicalFilePath gives an empty text for a path that does not exist, so with a missing
    // folder nothing counts as inside.
    QString const root = QFileInfo(folder).canonicalFilePath();
    QFileInfo const file(path);
    // A file that does not exist has no canonical path of its own; its folder is resolved instead
    // and the file name put back on.
    QString const resolved = file.exists() ? file.canonicalFilePath()
                                           : QFileInfo(file.absolutePath()).canonicalFilePath() +
                                                 QLatin1Char('/') + file.fileName();
    // The added slash keeps a neighbour with the same beginning out: "/a/blob2/x" does not start
    // with "/a/blob/".
    return !root.isEmpty() && resolved.startsWith(root + QLatin1Char('/'));
}

// Shows HTML without script (a text browser runs none) and loads images
// only from the attachment's own folder; nothing from the network.
class AttachmentBrowser : public QTextBrowser {
public:
    // With links not opened, a click in the attachment leaves the page as it is.
    explicit AttachmentBrowser(QWidget* parent) : QTextBrowser(parent) { setOpenLinks(false); }
    void setFolder(QString const& folder) { msFolder = folder; }

    QVariant loadResource(int type, QUrl const& name) override
    {
        // An invalid variant means no data. Style sheets and other non-image resources end here,
        // and so do images as long as setFolder has not been called.
        if (type != QTextDocument::ImageResource || msFolder.isEmpty())
            return QVariant();
        QUrl const resolved = document()->baseUrl().resolved(name);
        if (!resolved.isLocalFile())
            return QVariant();
        QString const path = resolved.toLocalFile();
        // The comparison demands the very same folder, so subfolders are refused as well; inside()
        // then catches a link in that folder that leads elsewhere.
        if (QFileInfo(path).absolutePath() != QFileInfo(msFolder).absoluteFilePath() || !inside(path, msFolder))
            return QVariant();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QVariant();
        return file.readAll();
    }

private:
    QString msFolder;
};

} // namespace

void FileBox::setFormFiller(FormFiller const& filler)
{
    formFiller() = filler;
}

QString FileBox::attachmentFolder()
{
    return Quarn::FixedPath::logKeeperSaves() + QStringLiteral("/blob");
}

// The result is translated text for display, so it is no basis for choosing a page; showFile tests
// the suffix itself.
QString FileBox::kindOf(QString const& name)
{
    if (!attachmentName().match(name).hasMatch())
        return QString();
    if (name.endsWith(QLatin1String(".html")) || name.endsWith(QLatin1String(".htm")))
        return tr("Html");
    if (name.endsWith(QLatin1String(".txt")))
        return tr("Text");
    if (name.endsWith(QLatin1String(".png")) || name.endsWith(QLatin1String(".jpg")) ||
        name.endsWith(QLatin1String(".jpeg")))
        return tr("Graphics");
    // Only ".ui" is left at this point, because the pattern admits no other suffix. A suffix added
    // to the pattern needs its own case above and in showFile.
    return tr("UI screen definition");
}

QString FileBox::attachmentPath(QString const& sourceMachine, QString const& name)
{
    // Both parts are checked before they are joined, so the path has exactly one machine folder
    // and one file name below the attachment folder.
    if (!plainMachine(sourceMachine) || kindOf(name).isEmpty())
        return QString();
    QString const path = attachmentFolder() + QLatin1Char('/') + sourceMachine + QLatin1Char('/') + name;
    // This catches a machine folder or file that is a link to somewhere else. The file itself may
    // be missing, but a missing machine folder gives an empty path.
    if (!inside(path, attachmentFolder()))
        return QString();
    return path;
}

FileBox::FileBox(QWidget* parent, QStringList const& files, QString const& sourceMachine, QString const& logNumber)
    : QDialog(parent)
{
    setWindowTitle(tr("Attachments for log number %1").arg(logNumber));
    resize(400, 450);
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "FileBox: number of files:" << files.size() << "source machine:" << sourceMachine);
    mpoPages = new QStackedWidget(this);
    mpoIndex = new QTextBrowser(mpoPages);
    // Clicks must only raise anchorClicked, which leads to showFile; otherwise the index browser
    // would load the target by itself.
    mpoIndex->setOpenLinks(false);
    mpoIndex->setOpenExternalLinks(false);
    mpoWeb = new AttachmentBrowser(mpoPages);
    mpoText = new QTextEdit(mpoPages);
    mpoText->setReadOnly(true);
    mpoPicture = new QLabel(mpoPages);
    mpoPicture->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    mpoScreen = new QFrame(mpoPages);
    // Insert in ascending order: an index beyond the current count is appended, so another order
    // could put pages at the wrong numbers.
    mpoPages->insertWidget(ePageIndex, mpoIndex);
    mpoPages->insertWidget(ePageWeb, mpoWeb);
    mpoPages->insertWidget(ePageText, mpoText);
    mpoPages->insertWidget(ePagePicture, mpoPicture);
    mpoPages->insertWidget(ePageScreen, mpoScreen);
    mpoShowIndex = new QPushButton(tr("Show Index"), this);
    mpoClose = new QPushButton(tr("Close"), this);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoPages, 0, 0, 2, 3);
    layout->addWidget(mpoShowIndex, 2, 1);
    layout->addWidget(mpoClose, 2, 2);
    layout->setColumnStretch(0, 1);
    layout->setRowStretch(0, 1);
    connect(mpoShowIndex, &QPushButton::clicked, this, &FileBox::showFileList);
    connect(mpoClose, &QPushButton::clicked, this, &QDialog::close);
    connect(mpoIndex, &QTextBrowser::anchorClicked, this, &FileBox::showFile);

    // A name that is not of the log keeper's form gets no target at all.
    msIndexHtml = QStringLiteral("<body>");
    QStringList targets;
    for (qsizetype i = 0; i < files.size(); ++i) {
        QString const& name = files.at(i);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: filename:" << name);
        QString const path = attachmentPath(sourceMachine, name);
        QString const target = path.isEmpty() ? QStringLiteral("#") : QStringLiteral("file:///") + path.mid(1);
        targets << target;
        msIndexHtml += QStringLiteral("<a href=\"") + target + QStringLiteral("\">") + tr("Attachment ") +
                       QString::number(i + 1) + QStringLiteral("</a>") + tr(" with contents type ") +
                       (path.isEmpty() ? QString() : kindOf(name)) + QStringLiteral("<br/>");
    }
    msIndexHtml += QStringLiteral("</html>");
    mpoIndex->setHtml(msIndexHtml);
    mpoPages->setCurrentIndex(ePageIndex);
    // A single attachment opens at once, with the index one click away. If its target is "#", the
    // index simply stays.
    if (files.size() == 1)
        showFile(QUrl(targets.first()));
}

FileBox::~FileBox() = default;

void FileBox::showFileList()
{
    mpoIndex->setHtml(msIndexHtml);
    mpoPages->setCurrentIndex(ePageIndex);
}

void FileBox::showFile(QUrl roLink)
{
    if (!roLink.isLocalFile())
        return;
    QString const path = roLink.toLocalFile();
    // The path is rebuilt from its last folder and file name and must come out identical.
    // "/tmp/m1/3.txt" would be rebuilt below the attachment folder, differ, and be refused. As a
    // public slot, this can be called with any link.
    QFileInfo const info(path);
    // Only what this box listed: a file of the log keeper's form in a
    // machine folder directly below the attachment folder.
    if (attachmentPath(QFileInfo(info.absolutePath()).fileName(), info.fileName()) != path)
        return;
    QString const name = info.fileName();
    if (name.endsWith(QLatin1String(".html")) || name.endsWith(QLatin1String(".htm"))) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: viewing html file" << path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            QMessageBox::critical(this, tr("Error"), tr("Unable to open file "));
            return;
        }
        // The cast holds because the constructor always puts an AttachmentBrowser into mpoWeb.
        auto* const web = static_cast<AttachmentBrowser*>(mpoWeb);
        // Folder and base URL must be in place before setHtml, since loadResource needs both to
        // find the images of the new page.
        web->setFolder(info.absolutePath());
        web->setSource(QUrl(), QTextDocument::UnknownResource);
        // The closing slash matters: without it, resolving "a.png" against ".../blob/m1" would
        // replace "m1" and give ".../blob/a.png".
        web->document()->setBaseUrl(QUrl::fromLocalFile(info.absolutePath() + QLatin1Char('/')));
        web->setHtml(QString::fromUtf8(file.readAll()));
        mpoPages->setCurrentIndex(ePageWeb);
    } else if (name.endsWith(QLatin1String(".txt"))) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: viewing text file" << path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            QMessageBox::critical(this, tr("Error"), tr("Unable to open file "));
            return;
        }
        // Set as plain text, so any markup in the file appears literally.
        mpoText->setPlainText(QString::fromUtf8(file.readAll()));
        mpoPages->setCurrentIndex(ePageText);
    } else if (name.endsWith(QLatin1String(".png")) || name.endsWith(QLatin1String(".jpg")) ||
               name.endsWith(QLatin1String(".jpeg"))) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: viewing image file" << path);
        QPixmap picture;
        if (!picture.load(path)) {
            QMessageBox::critical(this, tr("Error"), tr("Unable to display graphics"));
            return;
        }
        mpoPicture->setPixmap(picture);
        mpoPages->setCurrentIndex(ePagePicture);
    } else if (name.endsWith(QLatin1String(".ui"))) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: viewing QWidget" << path);
        showScreen(path);
    }
}

void FileBox::showScreen(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::critical(this, tr("Error"), tr("Unable to open ui file"));
        return;
    }
    // A form that arrived as data loads with no plug-ins.
    QUiLoader loader;
    loader.clearPluginPaths();
    // The form has no parent yet; the scroll area takes ownership in setWidget below.
    QWidget* const form = loader.load(&file, nullptr);
    if (!form)
        return;
    form->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Disabling the top widget disables its children with it, so the form can be looked at but not
    // operated.
    form->setEnabled(false);
    auto* const scroll = new QScrollArea();
    scroll->setWidget(form);

    // Only the "ui" is cut off and the dot stays: "12_3.ui" leads to "12_3.att".
    QString const attributesPath = path.left(path.size() - 2) + QStringLiteral("att");
    QFile attributes(attributesPath);
    QDomDocument document;
    if (attributes.open(QIODevice::ReadOnly)) {
        QString message;
        int line = 0;
        int column = 0;
        if (document.setContent(attributes.readAll(), &message, &line, &column)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "FileBox: read attribtues" << document.toString().size());
            // If the expected root element is absent, values is a null element and is still passed
            // on.
            QDomElement const values =
                document.firstChildElement(QStringLiteral("LogKeeperUiScreenAttributes")).firstChildElement();
            if (formFiller()) {
                formFiller()(form, values);
            } else {
                // The attribute panel's own reading of a node's values, with
                // no change tracking: the form is only shown.
                AttributeArea panel;
                panel.setUiValues(form, values, false);
            }
        } else {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "FileBox: cannot read attributes" << message << "on line" << line << "column" << column);
        }
    } else {
        // Missing or unreadable attributes are only traced; the form is shown without them.
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "FileBox: cannot read attributes" << "no file");
    }
    // A widget can hold only one layout, so the old one must go before the new one is made.
    // Deleting a layout leaves its widgets alive, so the previous scroll area, and the form in it,
    // is deleted separately.
    delete mpoScreen->layout();
    for (QWidget* child : mpoScreen->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
    auto* const layout = new QHBoxLayout(mpoScreen);
    layout->addWidget(scroll);
    mpoForm = form;
    mpoPages->setCurrentIndex(ePageScreen);
}
