// Signs the sign-in message for a nonce with an independent wallet library.
// Usage: node sign.js <private key hex> <nonce>; prints "<address> <signature>".
const path = require('path');
const { ethers } = require(path.join(__dirname, '..', '..', 'tools', 'node_modules', 'ethers'));

async function main() {
  const [privateKey, nonce] = process.argv.slice(2);
  const wallet = new ethers.Wallet(privateKey);
  const message = 'Sign this message to authenticate with Tarnwick Explorer.\n\nNonce: ' + nonce;
  const signature = await wallet.signMessage(message);
  process.stdout.write(wallet.address + ' ' + signature + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
