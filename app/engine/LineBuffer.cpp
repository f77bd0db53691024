#include "app/engine/LineBuffer.h"

namespace ovelix {

QList<QByteArray> LineBuffer::takeLines(QByteArrayView bytes)
{
    QList<QByteArray> lines;
    // Only the new bytes can hold a line feed: the buffer had none left.
    qsizetype from = m_buffer.size();
    m_buffer.append(bytes);
    qsizetype start = 0;
    for (qsizetype at = m_buffer.indexOf('\n', from); at >= 0; at = m_buffer.indexOf('\n', start)) {
        lines.append(m_buffer.sliced(start, at - start));
        start = at + 1;
    }
    m_buffer.remove(0, start);
    return lines;
}

} // namespace ovelix
