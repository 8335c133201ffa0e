// Boost.JSON is used in its header-only form; this is the one translation unit that compiles it.
#include <boost/json/src.hpp>
