'use strict';
// Ovelix Halvon filtering engine: a loopback filtering proxy (PAC file, forward
// proxy, CONNECT tunnels, blocking from filter lists) with a token-protected
// HTTP control port. The application starts it with one argument (this file)
// and five environment variables, reads JSON events from its standard output
// and stops it with SIGTERM or by closing its standard input.
//
// This file is the entry; each concern lives in a module beside it:
//   launch.cjs     launch, events, stopping
//   control.cjs    control protocol and engine state
//   config.cjs     configuration document
//   filters.cjs    filter lists, rule set and decisions
//   proxy.cjs      proxy port: requests, tunnels, upgrades
//   workers.cjs    helper processes serving the proxy port (proxyworker.cjs)
//   authority.cjs  certificate authority
//   log.cjs        request log and counters
//   history.cjs    per-application history and report
//   peer.cjs       the application at the other end of a connection
//   core.cjs       the engine's state and data folder
//   util.cjs       shared helpers

const { launch, main } = require('./launch.cjs');
const { Engine } = require('./core.cjs');
const { validateConfig } = require('./config.cjs');
const { listIsDue } = require('./filters.cjs');
const { derToPem, fingerprintOf } = require('./authority.cjs');
const { sanitizeHistory } = require('./history.cjs');
const { guessType } = require('./proxy.cjs');
const { parseAuthority, makePac, appName, hostInList, lastDays } = require('./util.cjs');

if (require.main === module) main();

module.exports = {
  Engine, launch, validateConfig, listIsDue, parseAuthority, makePac, appName, hostInList, derToPem, fingerprintOf,
  lastDays, guessType, sanitizeHistory,
};
