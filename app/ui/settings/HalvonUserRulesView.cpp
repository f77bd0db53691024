#include "app/ui/settings/HalvonUserRulesView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ovelix {

HalvonUserRulesView::HalvonUserRulesView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonUserRulesView"), parent)
{
    // A plain stack rather than a grouped form: the editor takes the page.
    removeForm();
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 6, 10, 6);
    barLayout->addStretch(1);
    m_apply = new QPushButton(tr("Apply"), bar);
    m_apply->setObjectName(QStringLiteral("apply"));
    m_apply->setDefault(true);
    barLayout->addWidget(m_apply);
    layout->addWidget(bar);

    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("editor"));
    m_editor->setFont(monoFont(TextStyle::body));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editor->document()->setDocumentMargin(8);
    layout->addWidget(m_editor, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider);

    auto* help = new QWidget(this);
    help->setObjectName(QStringLiteral("help"));
    auto* helpLayout = new QVBoxLayout(help);
    helpLayout->setContentsMargins(12, 12, 12, 12);
    helpLayout->setSpacing(6);
    auto* intro = makeLabel(tr("One rule per line. Scriptlet and procedural rules are supported in this edition, for "
                               "example:"),
                            styleFont(TextStyle::footnote), QStringLiteral("helpText"), help);
    intro->setWordWrap(true);
    const QFont monoSmall = monoFont(TextStyle::footnote);
    auto* example = makeLabel(QStringLiteral("||ads.example.com^\n"
                                             "example.com##.sponsored-box\n"
                                             "example.com##div:has-text(Sponsored)\n"
                                             "example.com##+js(set-constant, adsEnabled, false)"),
                              monoSmall, QStringLiteral("helpExample"), help);
    example->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(intro, secondaryColor());
    setTextColor(example, secondaryColor());
    helpLayout->addWidget(intro);
    helpLayout->addWidget(example);
    layout->addWidget(help);

    connect(m_editor->document(), &QTextDocument::contentsChange, this, [this] {
        if (m_loading)
            return;
        m_edited = true;
        refresh();
    });
    connect(m_apply, &QPushButton::clicked, this, [this] { apply(); });
    refresh();
}

QString HalvonUserRulesView::draft() const
{
    return m_editor->toPlainText();
}

namespace {

// About a millisecond of the editor's work per piece.
constexpr qsizetype kPieceLength = 16 * 1024;

} // namespace

void HalvonUserRulesView::load()
{
    if (m_loaded || m_loading)
        return;
    m_base = model().settings().userRules;
    m_pending = QString::fromStdString(m_base);
    m_offset = 0;
    m_loading = true;
    m_editor->setReadOnly(true);
    // Loading is not an edit the user could undo.
    m_editor->document()->setUndoRedoEnabled(false);
    m_editor->clear();
    loadPiece();
}

void HalvonUserRulesView::loadPiece()
{
    if (!m_loading)
        return;
    qsizetype end = std::min(m_pending.size(), m_offset + kPieceLength);
    // Whole lines, so no line is laid out twice.
    if (end < m_pending.size()) {
        const qsizetype newline = m_pending.indexOf(QLatin1Char('\n'), end);
        end = newline < 0 ? m_pending.size() : newline + 1;
    }
    QTextCursor cursor(m_editor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringView(m_pending).mid(m_offset, end - m_offset).toString());
    // Put the editor at the first rule while the text is short; the pieces
    // that follow go in after it and leave it there.
    if (m_offset == 0)
        m_editor->moveCursor(QTextCursor::Start);
    m_offset = end;
    if (m_offset < m_pending.size()) {
        QPointer<HalvonUserRulesView> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->loadPiece();
        });
        return;
    }
    m_storedLength = m_pending.size();
    m_stored = m_base;
    m_pending.clear();
    m_loading = false;
    m_loaded = true;
    m_edited = false;
    m_editor->document()->setUndoRedoEnabled(true);
    m_editor->setReadOnly(false);
    refresh();
}

void HalvonUserRulesView::apply()
{
    if (!m_loaded || m_applying)
        return;
    // The draft is read out of the editor as it was loaded, a piece per turn,
    // read-only meanwhile so the text stored is the text the user applied.
    m_applying = true;
    m_applied.clear();
    m_readBlock = m_editor->document()->begin();
    m_editor->setReadOnly(true);
    refresh();
    applyPiece();
}

namespace {

// A line as QTextDocument::toPlainText gives it: the line separator that
// Shift+Return types as a line break, the non-breaking space as a space.
QString plainLine(QString text)
{
    for (QChar& c : text) {
        if (c == QChar::LineSeparator)
            c = u'\n';
        else if (c == QChar::Nbsp)
            c = u' ';
    }
    return text;
}

} // namespace

void HalvonUserRulesView::applyPiece()
{
    if (!m_applying)
        return;
    QString piece;
    while (m_readBlock.isValid() && piece.size() < kPieceLength) {
        piece += plainLine(m_readBlock.text());
        m_readBlock = m_readBlock.next();
        if (m_readBlock.isValid())
            piece += u'\n';
    }
    m_applied += piece.toStdString();
    if (m_readBlock.isValid()) {
        QPointer<HalvonUserRulesView> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->applyPiece();
        });
        return;
    }
    m_applying = false;
    m_editor->setReadOnly(false);
    AppSettings next = model().settings();
    next.userRules = std::move(m_applied);
    m_applied.clear();
    m_base = next.userRules;
    model().setSettings(std::move(next));
    m_edited = false;
    refresh();
}

bool HalvonUserRulesView::draftDiffers()
{
    const std::string& stored = model().settings().userRules;
    if (!m_edited)
        return stored != m_base;
    if (stored != m_stored) {
        m_stored = stored;
        m_storedLength = QString::fromStdString(stored).size();
    }
    // The document counts one more character than its text holds.
    if (m_editor->document()->characterCount() - 1 != m_storedLength)
        return true;
    const QString text = draft();
    if (text.toStdString() != stored)
        return true;
    // Edited back to the stored text: nothing more to compare until the next edit.
    m_base = stored;
    m_edited = false;
    return false;
}

void HalvonUserRulesView::refresh()
{
    m_apply->setEnabled(m_loaded && !m_applying && draftDiffers());
}

void HalvonUserRulesView::showEvent(QShowEvent* event)
{
    SettingsPage::showEvent(event);
    load();
}

} // namespace ovelix
