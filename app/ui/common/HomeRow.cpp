/*
 * Builds a clickable row from labels in a horizontal layout. The labels draw the content, while
 * the button underneath handles the input and paints only the pressed tint and the focus ring.
 * Title and value are kept in the labels alone, so setters and getters work on them directly.
 */
#include "app/ui/common/HomeRow.h"

#include "app/ui/common/FocusRing.h"

#include "app/ui/common/Palette.h"
#include "app/ui/common/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace ovelix {

HomeRow::HomeRow(const QString& symbol, const QString& title, const QString& value, bool chevron, QWidget* parent)
    : QAbstractButton(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 13, 14, 13);
    row->setSpacing(12);
    m_symbol = makeSymbol(symbol, 17, palette().color(QPalette::Highlight), QStringLiteral("symbol"));
    // A fixed width lines up the titles of stacked rows, whatever the width of their symbols.
    m_symbol->setFixedWidth(30);
    m_title = makeLabel(title, styleFont(TextStyle::body), QStringLiteral("title"));
    m_value = makeLabel(value, styleFont(TextStyle::body), QStringLiteral("value"));
    setTextColor(m_value, secondaryColor());
    m_chevron = makeSymbol(QStringLiteral("chevron.right"), 11, tertiaryColor(), QStringLiteral("chevron"));
    m_chevron->setVisible(chevron);
    m_value->setVisible(!value.isEmpty());
    row->addWidget(m_symbol);
    row->addWidget(m_title);
    row->addStretch(1);
    row->addWidget(m_value);
    row->addWidget(m_chevron);
    // The labels cover much of the row. Letting the mouse pass through them makes the row itself
    // the target of every press, with its own cursor.
    for (QWidget* child : {static_cast<QWidget*>(m_symbol), static_cast<QWidget*>(m_title),
                           static_cast<QWidget*>(m_value), static_cast<QWidget*>(m_chevron)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HomeRow::setTitle(const QString& title)
{
    m_title->setText(title);
}

void HomeRow::setValue(const QString& value)
{
    m_value->setText(value);
    // A hidden label takes no room in the layout, so an empty value leaves no gap before the
    // chevron.
    m_value->setVisible(!value.isEmpty());
}

QString HomeRow::title() const
{
    return m_title->text();
}

QString HomeRow::value() const
{
    return m_value->text();
}

bool HomeRow::hasChevron() const
{
    // isHidden() tells whether the chevron itself was hidden. isVisible() would also be false
    // while the row's window is not shown.
    return !m_chevron->isHidden();
}

QSize HomeRow::sizeHint() const
{
    // With the Fixed vertical policy this height is the one the row keeps, while its width may
    // grow.
    return layout()->sizeHint();
}

void HomeRow::paintEvent(QPaintEvent*)
{
    // No background of its own; a disabled row fades like a plain button.
    QPainter painter(this);
    // Holds while the row is pressed, by mouse or by the space bar.
    if (isDown())
        painter.fillRect(rect(), withOpacity(palette().color(QPalette::WindowText), 0.06));
    drawFocusRing(painter, *this, QRectF(rect()), 6);
}


} // namespace ovelix
