// Ends a peer script once everything it wrote to stdout has reached the pipe: a write the pipe
// had no room for is queued, and exiting at once would drop it (the reader loses the tail).
'use strict';

function exitAfterOutput(code) {
  process.stdout.write('', () => process.exit(code));
}

module.exports = { exitAfterOutput };
