#include "tools/devsim/model/profile.h"

#include <gtest/gtest.h>
