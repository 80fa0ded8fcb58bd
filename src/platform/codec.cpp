#include "platform/codec.hpp"
