/*
 * Builds the layout pieces of a settings page: a scrolling column of sections, the framed box of
 * rows in each, and helpers for row lists and common controls. Widgets belong to their Qt parents,
 * so adding a row hands it over to the box or list. Rows can be cleared in two ways:
 * FormSection::clearRows() deletes them on the spot, while clearRowList() defers it, which a
 * rebuild started by a row's own signal needs.
 */
#include "app/ui/settings/SettingsForm.h"

#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"

#include "app/ui/common/Symbols.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>
#include <QLabel>
#include <QLayoutItem>
#include <QVBoxLayout>

namespace ovelix {

SettingsForm::SettingsForm(QWidget* parent) : QScrollArea(parent)
{
    // The content follows the viewport's width, which lets wrapped footers and labels reflow
    // instead of scrolling sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("formContent"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(20, 16, 20, 20);
    m_column->setSpacing(18);
    setWidget(content);
}

// The section's parent is the content widget given to setWidget(), not the scroll area, so it
// scrolls with the rest.
FormSection* SettingsForm::addSection(const QString& objectName, const QString& header, const QString& footer)
{
    auto* section = new FormSection(header, footer, widget());
    section->setObjectName(objectName);
    m_column->addWidget(section);
    return section;
}

// Takes up the spare height so that a short form stays at the top. Call it after the last section,
// as one added later would land below the gap.
void SettingsForm::addStretch()
{
    m_column->addStretch(1);
}

// Both labels are created even for empty texts and merely hidden, so header() and footer() never
// return null and setFooter() can reveal a footer later.
FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    m_header = makeLabel(header, styleFont(TextStyle::subheadline, QFont::DemiBold), QStringLiteral("header"), this);
    m_header->setContentsMargins(8, 0, 0, 0);
    m_header->setVisible(!header.isEmpty());
    layout->addWidget(m_header);

    auto* box = new QFrame(this);
    // The style sheet below selects by this name, which keeps the border and background off the
    // rows inside. Change the two together.
    box->setObjectName(QStringLiteral("box"));
    // A light rounded panel on the window background, as grouped forms look.
    box->setStyleSheet(QStringLiteral("#box { background: palette(base); border: 1px solid palette(midlight);"
                                      " border-radius: 8px; }"));
    m_box = box;
    m_rows = new QVBoxLayout(box);
    m_rows->setContentsMargins(12, 8, 12, 8);
    m_rows->setSpacing(6);
    layout->addWidget(box);

    m_footer = makeLabel(footer, styleFont(TextStyle::footnote), QStringLiteral("footer"), this);
    m_footer->setWordWrap(true);
    m_footer->setContentsMargins(8, 0, 8, 0);
    setTextColor(m_footer, secondaryColor());
    m_footer->setVisible(!footer.isEmpty());
    layout->addWidget(m_footer);
}

void FormSection::addRow(QWidget* row)
{
    row->setParent(m_box);
    m_rows->addWidget(row);
}

void FormSection::addRow(QLayout* row)
{
    m_rows->addLayout(row);
}

// Deletes immediately, so it must not be called from a signal handler of one of these rows.
void FormSection::clearRows()
{
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* w = item->widget())
            delete w;
        // Deleting a layout does not delete the widgets it arranged; they would stay visible in
        // the box. They go first, and for a spacer widget() is null, which delete ignores.
        if (QLayout* l = item->layout()) {
            while (QLayoutItem* inner = l->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        // For a layout row the item is the layout itself, so this frees it too.
        delete item;
    }
}

void FormSection::setFooter(const QString& text)
{
    m_footer->setText(text);
    m_footer->setVisible(!text.isEmpty());
}

QWidget* makeRowList(const QString& objectName, QWidget* parent)
{
    auto* list = new QWidget(parent);
    list->setObjectName(objectName);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return list;
}

// The list must already have a layout, as one from makeRowList() does; it is used without a check.
void clearRowList(QWidget* list)
{
    QLayout* layout = list->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deferred deletion leaves the row alive until control returns to the event loop.
            // Hiding it now keeps it from showing among the new rows.
            w->hide();
            w->deleteLater(); // the row may be the sender of the click that got here
        }
        delete item;
    }
}

void addToRowList(QWidget* list, QWidget* row)
{
    row->setParent(list);
    list->layout()->addWidget(row);
    // A child added to a parent that is already visible stays hidden until it is shown.
    row->show();
}

QCheckBox* makeSwitch(const QString& title, const QString& objectName, QWidget* parent)
{
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(objectName);
    return box;
}

QToolButton* makeSymbolButton(const QString& symbol, const QString& toolTip, const QString& objectName,
                              QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(symbol));
    button->setToolTip(toolTip.toHtmlEscaped());
    // The accessible name is not read as markup, so it takes the unescaped text.
    button->setAccessibleName(toolTip);
    return button;
}

// The row takes over the value label, and the caller keeps the pointer to update its text. Set
// word wrap before the call, because the layout is chosen from it once, here.
QWidget* makeLabelledValue(const QString& label, QLabel* value, const QString& objectName, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    title->setObjectName(QStringLiteral("label"));
    layout->addWidget(title, 0, Qt::AlignTop);
    value->setParent(row);
    value->setTextFormat(Qt::PlainText);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (value->wordWrap()) {
        // A long value (a fingerprint) takes the width the label leaves.
        layout->addWidget(value, 1);
    } else {
        // The stretch takes the spare width and pushes a short value to the trailing edge.
        layout->addStretch(1);
        layout->addWidget(value);
    }
    return row;
}

void setChecked(QCheckBox* box, bool on)
{
    // Blocks all of the box's signals until the function returns, then restores the previous
    // blocking state.
    const QSignalBlocker block(box);
    box->setChecked(on);
}

} // namespace ovelix
