#pragma once

#include <QScrollArea>
#include <QString>

class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace ovelix {

class FormSection;

// A grouped form: a scrolling column of sections, each with an optional
// header above a rounded box of rows and an optional footer below it.
class SettingsForm final : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);

    // A new section at the end, named `objectName` for tests.
    FormSection* addSection(const QString& objectName, const QString& header = {}, const QString& footer = {});
    void addStretch();

private:
    QVBoxLayout* m_column;
};

class FormSection final : public QWidget {
    Q_OBJECT
public:
    FormSection(const QString& header, const QString& footer, QWidget* parent);

    // Adds a row (a widget or a layout) at the end of the box.
    void addRow(QWidget* row);
    void addRow(QLayout* row);
    // Removes and deletes every row.
    void clearRows();
    QLabel* header() const { return m_header; }
    QLabel* footer() const { return m_footer; }
    void setFooter(const QString& text);
    QWidget* box() const { return m_box; }

private:
    QLabel* m_header;
    QLabel* m_footer;
    QWidget* m_box;
    QVBoxLayout* m_rows;
};

// A column of rows that a page rebuilds when the list behind it changed.
QWidget* makeRowList(const QString& objectName, QWidget* parent = nullptr);
void clearRowList(QWidget* list);
void addToRowList(QWidget* list, QWidget* row);

// A switch (a check box on this platform) with its title.
QCheckBox* makeSwitch(const QString& title, const QString& objectName, QWidget* parent = nullptr);
// A borderless button showing a symbol, with a tool tip (escaped: hosts are data).
QToolButton* makeSymbolButton(const QString& symbol, const QString& toolTip, const QString& objectName,
                              QWidget* parent = nullptr);
// A row of a label and, at the trailing edge, a value as plain text.
QWidget* makeLabelledValue(const QString& label, QLabel* value, const QString& objectName,
                           QWidget* parent = nullptr);
// Sets a check box without running its handlers.
void setChecked(QCheckBox* box, bool on);

} // namespace ovelix
