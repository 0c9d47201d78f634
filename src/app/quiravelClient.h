#pragma once

#include <QObject>

class quiravelEnvironment;

// Holds the environment for programs that talk to the library; takes no part in the protocol.
class quiravelClient : public QObject
{
    Q_OBJECT

public:
    explicit quiravelClient(quiravelEnvironment *pEnvironment, QObject *pParent = nullptr)
        : QObject(pParent), m_pEnvironment(pEnvironment)
    {
    }

    quiravelEnvironment *environment() const { return m_pEnvironment; }

private:
    quiravelEnvironment *m_pEnvironment;
};
