#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ovelix {

// A one-line field with its submit button and, under them, the red message
// of the last refused entry. Submitting (the button or Return) hands the
// text as typed to the page's operation: a message replaces the earlier
// one and keeps the text; none clears both.
class EntryField final : public QWidget {
    Q_OBJECT
public:
    using Operation = std::function<std::optional<QString>(const QString& text)>;

    EntryField(const QString& placeholder, const QString& buttonTitle, Operation operation,
               QWidget* parent = nullptr);

    // The button is disabled while the text is empty once spaces and tabs
    // (not line breaks) are trimmed from both ends; Return is not guarded.
    static bool canSubmit(const QString& text);

    QLineEdit* field() const { return m_field; }
    QPushButton* button() const { return m_button; }
    QLabel* messageLabel() const { return m_message; }
    const std::optional<QString>& message() const { return m_error; }
    void submit();

private:
    void update();

    Operation m_operation;
    std::optional<QString> m_error;
    QLineEdit* m_field;
    QPushButton* m_button;
    QLabel* m_message;
};

} // namespace ovelix
