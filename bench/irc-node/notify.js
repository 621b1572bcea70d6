// Posts one message to an IRC channel the way a Node.js CI notification step
// does, on irc-framework: the road roomcast is measured against.
// Usage: node notify.js HOST PORT CHANNEL NICK MESSAGE
'use strict';

const IRC = require('irc-framework');

const [host, port, channel, nick, message] = process.argv.slice(2);
if (!message) {
  console.error('usage: node notify.js HOST PORT CHANNEL NICK MESSAGE');
  process.exit(2);
}

const client = new IRC.Client();
let sent = false;

// A step must end: give up rather than hang when the server never lets us in.
const limit = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 60000);
limit.unref();

client.on('registered', () => client.join(channel));

// Post only once the server confirms our own join, so the message is not
// dropped by a channel we are not yet in.
client.on('join', (event) => {
  if (sent || event.nick !== client.user.nick || event.channel.toLowerCase() !== channel.toLowerCase()) return;
  sent = true;
  client.say(channel, message);
  client.quit('done');
});

// After our QUIT the server says goodbye with an ERROR line too; only an
// error before the message went out is a failure.
client.on('irc error', (event) => {
  if (sent) return;
  console.error('IRC error:', event.error, event.reason || '');
  process.exit(1);
});

client.on('close', () => process.exit(sent ? 0 : 1));

client.connect({
  host,
  port: Number(port),
  nick,
  username: nick,
  gecos: nick,
  auto_reconnect: false,
});
