#pragma once

namespace ovelix {

class HalvonModel;

// The user's requests to the engine. Each sends its request and applies the
// reply as the new engine state; a failed request changes nothing on screen,
// and the caller never waits for it.
void requestFilterUpdate(HalvonModel& model);
// Cancels the element picker when the engine reports it armed, else arms it.
void toggleElementPicker(HalvonModel& model, bool armed);
void resetStatistics(HalvonModel& model);

} // namespace ovelix
