// Contents of the built-in network list and token list. Edit with care: wallets check
// the network entries as wallet_addEthereumChain parameters and the token list against
// the token-list schema (tests/unit/config_documents_test.cpp checks both).
#include "api/rest/config_documents.h"

namespace rest {

// A raw string with the delimiter json, so quotes need no escaping; the newline before the closing
// delimiter is part of the served bytes. The literal has static storage, so the view stays valid
// for the whole process. Each chain gives chainId as a hex string and chainIdDecimal as a number,
// and the two must agree: 0x8a is 8·16+10 = 138, 0x89 is 137, 0x1 is 1. The first entry's 138
// equals the CHAIN_ID default read in main, and every chain declares 18 native-currency decimals.
const std::string_view dualChainNetworksJSON = R"json({
  "name": "Tarnwick Wallet Networks",
  "version": {
    "major": 1,
    "minor": 1,
    "patch": 0
  },
  "chains": [
    {
      "chainId": "0x8a",
      "chainIdDecimal": 138,
      "chainName": "Tarnwick Mainnet",
      "rpcUrls": [
        "https://rpc.tarnwick.io",
        "https://rpc2.tarnwick.io",
        "https://rpc-eu.tarnwick.io",
        "https://rpc-us.tarnwick.io"
      ],
      "nativeCurrency": {
        "name": "Tarnwick Ether",
        "symbol": "ETH",
        "decimals": 18
      },
      "blockExplorerUrls": [
        "https://explorer.tarnwick.io"
      ],
      "iconUrls": [
        "https://explorer.tarnwick.io/images/chains/tarnwick.png"
      ]
    },
    {
      "chainId": "0x1",
      "chainIdDecimal": 1,
      "chainName": "Ethereum Mainnet",
      "rpcUrls": [
        "https://eth.llamarpc.com",
        "https://ethereum-rpc.publicnode.com",
        "https://rpc.ankr.com/eth",
        "https://cloudflare-eth.com"
      ],
      "nativeCurrency": {
        "name": "Ether",
        "symbol": "ETH",
        "decimals": 18
      },
      "blockExplorerUrls": [
        "https://etherscan.io"
      ],
      "iconUrls": [
        "https://explorer.tarnwick.io/images/chains/ethereum.png"
      ]
    },
    {
      "chainId": "0x89",
      "chainIdDecimal": 137,
      "chainName": "Polygon Mainnet",
      "rpcUrls": [
        "https://polygon-rpc.com"
      ],
      "nativeCurrency": {
        "name": "POL",
        "symbol": "POL",
        "decimals": 18
      },
      "blockExplorerUrls": [
        "https://polygonscan.com"
      ],
      "iconUrls": [
        "https://explorer.tarnwick.io/images/chains/polygon.png"
      ]
    }
  ]
}
)json";

// Token entries give chainId as a plain number, not the hex string the network list uses, and the
// values 138, 1 and 137 match the networks' chainIdDecimal fields. Every tag a token carries is a
// key of the top-level tags map, and each of the six keys defined there is used by at least one
// token; adding a new tag to a token needs a matching entry there. Decimals differ per token (6, 8
// or 18) and must match the contract, since wallets scale balances by them.
const std::string_view dualChainTokenListJSON = R"json({
  "name": "Tarnwick Tokens",
  "version": {
    "major": 1,
    "minor": 1,
    "patch": 0
  },
  "timestamp": "2024-05-14T09:30:00.000Z",
  "logoURI": "https://explorer.tarnwick.io/images/tokenlist.png",
  "tokens": [
    {
      "chainId": 138,
      "address": "0x5c1f0a93e6d2b48c7a03f5e9d1b26c8a4e70f3d5",
      "name": "Wrapped Ether",
      "symbol": "WETH",
      "decimals": 18,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/weth.png",
      "tags": [
        "wrapped",
        "defi"
      ]
    },
    {
      "chainId": 138,
      "address": "0x4A7c1e0B9D3f26a85e17C40d2B9F63E18A05d7C2",
      "name": "USD Coin (Tarnwick Bridge)",
      "symbol": "USDC",
      "decimals": 6,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/usdc.png",
      "tags": [
        "stablecoin",
        "bridged",
        "defi"
      ]
    },
    {
      "chainId": 138,
      "address": "0x9b2E61F4c80A3D57E6B19f0C42d8a73E5f16C0B9",
      "name": "Tether USD (Tarnwick Bridge)",
      "symbol": "USDT",
      "decimals": 6,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/usdt.png",
      "tags": [
        "stablecoin",
        "bridged"
      ]
    },
    {
      "chainId": 138,
      "address": "0x37D0f8A2C6e41B95A0d3E7f2418C6B5d09e2a4F1",
      "name": "Wrapped BTC (Tarnwick Bridge)",
      "symbol": "WBTC",
      "decimals": 8,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/wbtc.png",
      "tags": [
        "wrapped",
        "bridged"
      ]
    },
    {
      "chainId": 138,
      "address": "0xe8153c4a7F02B9D6C31E5a8f0B47D2C96a1E3b70",
      "name": "Tarnwick Token",
      "symbol": "TWK",
      "decimals": 18,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/twk.png",
      "tags": [
        "native",
        "governance"
      ]
    },
    {
      "chainId": 1,
      "address": "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48",
      "name": "USD Coin",
      "symbol": "USDC",
      "decimals": 6,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/usdc.png",
      "tags": [
        "stablecoin",
        "defi"
      ]
    },
    {
      "chainId": 1,
      "address": "0xdAC17F958D2ee523a2206206994597C13D831ec7",
      "name": "Tether USD",
      "symbol": "USDT",
      "decimals": 6,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/usdt.png",
      "tags": [
        "stablecoin",
        "defi"
      ]
    },
    {
      "chainId": 1,
      "address": "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",
      "name": "Wrapped Ether",
      "symbol": "WETH",
      "decimals": 18,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/weth.png",
      "tags": [
        "wrapped",
        "defi"
      ]
    },
    {
      "chainId": 1,
      "address": "0x6B175474E89094C44Da98b954EedeAC495271d0F",
      "name": "Dai Stablecoin",
      "symbol": "DAI",
      "decimals": 18,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/dai.png",
      "tags": [
        "stablecoin",
        "defi"
      ]
    },
    {
      "chainId": 1,
      "address": "0x2260FAC5E5542a773Aa44fBCfeDf7C193bc2C599",
      "name": "Wrapped BTC",
      "symbol": "WBTC",
      "decimals": 8,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/wbtc.png",
      "tags": [
        "wrapped",
        "defi"
      ]
    },
    {
      "chainId": 137,
      "address": "0x2791Bca1f2de4661ED88A30C99A7a9449Aa84174",
      "name": "USD Coin (PoS)",
      "symbol": "USDC",
      "decimals": 6,
      "logoURI": "https://explorer.tarnwick.io/images/tokens/usdc.png",
      "tags": [
        "stablecoin",
        "bridged"
      ]
    }
  ],
  "tags": {
    "stablecoin": {
      "name": "Stablecoin",
      "description": "Tokens pegged to the value of a fiat currency."
    },
    "wrapped": {
      "name": "Wrapped",
      "description": "Tokens that hold another asset one to one."
    },
    "bridged": {
      "name": "Bridged",
      "description": "Tokens carried onto this chain by the Tarnwick bridge."
    },
    "native": {
      "name": "Tarnwick Native",
      "description": "Tokens first issued on the Tarnwick chain."
    },
    "governance": {
      "name": "Governance",
      "description": "Tokens that carry voting rights in a protocol."
    },
    "defi": {
      "name": "DeFi",
      "description": "Tokens used across lending and exchange protocols."
    }
  }
}
)json";

}  // namespace rest
