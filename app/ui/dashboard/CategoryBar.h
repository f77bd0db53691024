#pragma once

#include "app/ui/dashboard/HomePresentation.h"

#include <QWidget>

namespace ovelix {

// The Home view's 12-point bar: one capsule per category in proportion to
// the requests checked (at least 4 wide), then a grey capsule for the rest.
class CategoryBar : public QWidget {
    Q_OBJECT
public:
    explicit CategoryBar(QWidget* parent = nullptr);
    void setFigures(const std::array<StatSlice, 3>& slices, qint64 requests);
    // The capsules drawn at the current width, in order, the grey one last.
    std::vector<std::pair<QColor, double>> capsules() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<StatSlice, 3> m_slices;
    qint64 m_requests = 0;
};

} // namespace ovelix
