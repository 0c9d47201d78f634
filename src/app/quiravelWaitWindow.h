#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// A fixed 350 x 100 box with one centred message, shown over a view while data loads or
// the clustering is recomputed. It is a child of that view: the caller moves and shows it.
class quiravelWaitWindow : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelWaitWindow(QWidget *parent);
    ~quiravelWaitWindow() override;

public slots:
    void setLabelTextEvent(QString text);
    // Hides the box; it stays allocated and can be shown again.
    void closeWindowEvent();

private:
    QLabel *m_label;
};
