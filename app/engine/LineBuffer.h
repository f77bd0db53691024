#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace ovelix {

// Cuts the engine's standard output into lines. Holds the bytes of a line that
// has not ended yet; one buffer per launch, so a line cut short by an exit is
// never joined to the next process's output.
class LineBuffer {
public:
    // Appends `bytes` and returns every line that is now complete, oldest first,
    // without its line feed (nothing else is trimmed: a carriage return stays).
    QList<QByteArray> takeLines(QByteArrayView bytes);

    // The bytes of the unfinished last line.
    const QByteArray& pending() const { return m_buffer; }

private:
    QByteArray m_buffer;
};

} // namespace ovelix
