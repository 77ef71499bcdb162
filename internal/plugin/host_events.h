// The visitor event queue of one plugin: events its browser scripts report
// through the beacon, handed to its batch hooks in batches.
#pragma once

namespace nabix::plugin {

class EventWorker {};

}  // namespace nabix::plugin
