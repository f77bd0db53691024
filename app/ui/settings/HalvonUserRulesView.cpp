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
#include <QVBoxLayout>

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
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(styleFont(TextStyle::body).pointSizeF());
    m_editor->setFont(mono);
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
    QFont monoSmall = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monoSmall.setPointSizeF(styleFont(TextStyle::footnote).pointSizeF());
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

    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    connect(m_apply, &QPushButton::clicked, this, [this] { apply(); });
    refresh();
}

QString HalvonUserRulesView::draft() const
{
    return m_editor->toPlainText();
}

void HalvonUserRulesView::load()
{
    if (m_loaded)
        return;
    m_editor->setPlainText(QString::fromStdString(model().settings().userRules));
    m_loaded = true;
    refresh();
}

void HalvonUserRulesView::apply()
{
    const std::string rules = draft().toStdString();
    model().editSettings([&](AppSettings& s) { s.userRules = rules; });
    refresh();
}

void HalvonUserRulesView::refresh()
{
    m_apply->setEnabled(draft() != QString::fromStdString(model().settings().userRules));
}

void HalvonUserRulesView::showEvent(QShowEvent* event)
{
    SettingsPage::showEvent(event);
    load();
}

} // namespace ovelix
