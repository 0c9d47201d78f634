/*
 * Centres a label inside a box of fixed size and offers slots that change its text and close it.
 */
#include "app/quiravelWaitWindow.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

quiravelWaitWindow::quiravelWaitWindow(QWidget *parent)
    : QWidget(parent, Qt::WindowFlags())
{
    auto *row = new QHBoxLayout(this);

    // Minimum equal to maximum: no layout the box is put in can stretch or squeeze it.
    setMinimumHeight(100);
    setMaximumHeight(100);
    setMinimumWidth(350);
    setMaximumWidth(350);

    // Created without a parent; adding it to the row below makes it a child of this box, which
    // then deletes it together with the column and label.
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    m_label = new QLabel(QString());
    // The alignment is set as a Qt property from the style sheet.
    m_label->setStyleSheet(
        QStringLiteral("QLabel {qproperty-alignment: AlignCenter; border: transparent;}"));
    m_label->setFont(QFont(QStringLiteral("MS Shell"), 11, QFont::Bold, false));
    column->addWidget(m_label);
    column->setAlignment(Qt::AlignHCenter);

    row->addWidget(inner);
}

quiravelWaitWindow::~quiravelWaitWindow() = default;

void quiravelWaitWindow::setLabelTextEvent(QString text)
{
    m_label->setText(text);
    update();
}

void quiravelWaitWindow::closeWindowEvent()
{
    close();
}
