/*
 * Posts a fixed path to the engine for each user action and hands the reply to apply().
 */
#include "app/ui/dashboard/EngineActions.h"

#include "app/shell/HalvonModel.h"

#include <QPointer>

namespace ovelix {

namespace {

void send(HalvonModel& model, const char* path)
{
    // If the model is destroyed before the reply arrives, the guard reads null and the reply is
    // dropped.
    QPointer<HalvonModel> guard(&model);
    model.engine().request("POST", QString::fromLatin1(path), std::nullopt, [guard](std::optional<QByteArray> reply) {
        if (guard)
            guard->engine().apply(reply);
    });
}

} // namespace

void requestFilterUpdate(HalvonModel& model)
{
    send(model, "/update");
}

void toggleElementPicker(HalvonModel& model, bool armed)
{
    send(model, armed ? "/picker/cancel" : "/picker/arm");
}

void resetStatistics(HalvonModel& model)
{
    send(model, "/stats/reset");
}

} // namespace ovelix
