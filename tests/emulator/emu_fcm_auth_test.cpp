#include "emu_fcm_fixture.h"
