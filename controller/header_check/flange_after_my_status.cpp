// flange.hpp after my_status.hpp: inside `controller::common`, a bare `status::` would find
// `controller::common::status` first. The headers of the library include flange.hpp earlier, so no
// whole-library order meets this one.
#include "controller/common/my_status.hpp"
#include "controller/common/flange.hpp"
