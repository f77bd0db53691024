/*
 * A small entry form that passes its text to a callback and shows the message the callback
 * returns. Button and Return both end in submit, which stores the outcome in m_error, and update
 * then derives the button's state and the message from m_error and the current text.
 */
#include "app/ui/settings/EntryField.h"

#include "app/ui/common/TextStyle.h"
#include "app/ui/common/Widgets.h"
#include "app/ui/settings/SettingsTone.h"
#include "core/Text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ovelix {

EntryField::EntryField(const QString& placeholder, const QString& buttonTitle, Operation operation,
                       QWidget* parent)
    : QWidget(parent), m_operation(std::move(operation))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* row = new QHBoxLayout;
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("field"));
    m_field->setPlaceholderText(placeholder);
    m_button = new QPushButton(buttonTitle, this);
    m_button->setObjectName(QStringLiteral("submit"));
    row->addWidget(m_field, 1);
    row->addWidget(m_button);
    layout->addLayout(row);
    m_message = makeLabel(QString(), styleFont(TextStyle::footnote), QStringLiteral("message"), this);
    m_message->setWordWrap(true);
    setTextColor(m_message, toneColor(Tone::red));
    layout->addWidget(m_message);

    // Typing re-checks the button but leaves m_error alone, so a refusal stays visible until the
    // next submit.
    connect(m_field, &QLineEdit::textChanged, this, [this] { update(); });
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(m_button, &QPushButton::clicked, this, [this] { submit(); });
    update();
}

bool EntryField::canSubmit(const QString& text)
{
    return !text::trimSpacesAndTabs(text.toStdString()).empty();
}

// The operation must be callable, since it is invoked unchecked. The result is stored before the
// field is cleared, because clearing emits textChanged and runs update.
void EntryField::submit()
{
    m_error = m_operation(m_field->text());
    if (!m_error)
        m_field->clear();
    // Still needed after a refusal, or when the field was already empty, as no textChanged comes
    // then.
    update();
}

void EntryField::update()
{
    m_button->setEnabled(canSubmit(m_field->text()));
    m_message->setVisible(m_error.has_value());
    m_message->setText(m_error.value_or(QString()));
}

} // namespace ovelix
