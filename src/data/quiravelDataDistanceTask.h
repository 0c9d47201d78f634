#pragma once

#include "data/quiravelDataTask.h"

#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QVector>



// The distances between all segment representatives of the ensemble. The representatives are
// worked through in blocks of rows that stay resident while the later ones stream past them, so
// a volume is read about once per block instead of once per pair when they outnumber the pinned
// pool. The progress dialog counts the rows whose distances are all done. Auto-deletion is off;
// the owner deletes it on the GUI thread, which also closes the dialog.
class quiravelDataDistanceTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    quiravelDataDistanceTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests,
                             int iCenterX, int iCenterY);
    ~quiravelDataDistanceTask() override;

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;

    // Complete once finished() has been emitted.
    const QList<quiravelDataIndex> &indices() const { return m_listIndices; }
    const QVector<qreal> &distances() const { return m_vecDistances; }
    QProgressDialog *progressDialog() const { return m_pProgressDialog; }

    // Most volumes streamed past the resident rows at a time.
    static constexpr int streamSlots = 8;

Q_SIGNALS:
    void progress(int iValue);

public Q_SLOTS:
    void progressEvent(int iValue);

private:
    // Has the model hand over the volumes at the positions; returns them by position.
    void fetch(const QList<int> &listPositions);
    void releaseAll(const QList<int> &listPositions);

    QPointer<QProgressDialog> m_pProgressDialog;
    int m_iTotal = 0;
    QMutex m_mutex;
    QList<quiravelDataIndex> m_listIndices;
    QHash<quiravelDataIndex, int> m_hashPositions;
    // The volumes handed over and not yet given back, by position.
    QVector<const float *> m_vecVolumes;
    QVector<qreal> m_vecDistances;
};
