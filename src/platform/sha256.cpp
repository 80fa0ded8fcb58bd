#include "platform/sha256.hpp"
