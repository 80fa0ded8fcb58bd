#include "trusted.hpp"
