#pragma once
// The two documents built into the server for wallets and front ends: the network list
// (wallet_addEthereumChain parameters) and the token list. Served byte for byte.
#include <string_view>

namespace rest {

extern const std::string_view dualChainNetworksJSON;
extern const std::string_view dualChainTokenListJSON;

}  // namespace rest
