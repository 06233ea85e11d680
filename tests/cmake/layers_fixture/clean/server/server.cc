#include "server/server.h"
#include "errors/error.h"
#include "util/text.h"
#include "gtest/gtest.h"
