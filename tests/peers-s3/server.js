// Runs s3rver on 127.0.0.1 with the bucket "backups" in the folder given as
// the first argument; prints "ready <port>" and stops when standard input
// closes.
const S3rver = require('@20minutes/s3rver');

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: process.argv[2],
  vhostBuckets: false,
  configureBuckets: [{ name: 'backups' }],
});
server.run().then((address) => {
  const port = address && address.port ? address.port : server.httpServer.address().port;
  process.stdout.write(`ready ${port}\n`);
});
process.stdin.on('end', () => server.close().finally(() => process.exit(0)));
process.stdin.resume();
