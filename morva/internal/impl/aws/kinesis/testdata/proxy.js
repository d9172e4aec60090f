// One endpoint in front of kinesalite and dynalite, as a component with a single `endpoint`
// sees AWS: DynamoDB calls pass through to dynalite; Kinesis calls that name the stream by ARN
// are rewritten to its name, which is all kinesalite understands. It also pages ListShards
// answers (PAGE shards a page), injects faults asked for on POST /faults ({"throttle": n}:
// the next PutRecords refuses its first n records, with the error "code" if one is given, else
// as throttled; {"unconfirmed": n}: the next PutRecords writes none of its last n records and
// counts them failed without a result entry, the answer carrying no Records at all when nothing
// else is left; {"expire": n}: the next n GetRecords find their iterator expired;
// {"listPages": n, "listShards": k}: the next n ListShards calls are answered here with k
// made-up open shards each, every page but the last handing out a new NextToken; {"count": x}:
// the next PutRecords answer that counts failures counts them as the number text x instead)
// and reports the Kinesis calls it saw on POST /calls.
// Usage: node proxy.js PORT KINESALITE_PORT DYNALITE_PORT [PAGE]
const http = require('http')
const [port, kinesis, dynamo, page] = process.argv.slice(2).map(Number)
const faults = {throttle: 0, unconfirmed: 0, expire: 0, code: '', listPages: 0, listShards: 0, count: ''}
let listed = 0
const calls = []
const send = (res, status, body) => {
  res.writeHead(status, {'Content-Type': 'application/x-amz-json-1.1'})
  let text = JSON.stringify(body)
  if (faults.count && body.FailedRecordCount !== undefined) {
    text = text.replace('"FailedRecordCount":' + body.FailedRecordCount, '"FailedRecordCount":' + faults.count)
    faults.count = ''
  }
  res.end(text)
}
const forward = (req, body, upstream, done) => {
  const headers = Object.assign({}, req.headers, {'content-length': Buffer.byteLength(body)})
  const up = http.request({host: '127.0.0.1', port: upstream, method: req.method, path: req.url, headers}, r => {
    const parts = []
    r.on('data', d => parts.push(d))
    r.on('end', () => done(r.statusCode, Buffer.concat(parts).toString()))
  })
  up.end(body)
}
http.createServer((req, res) => {
  const parts = []
  req.on('data', d => parts.push(d))
  req.on('end', () => {
    const raw = Buffer.concat(parts).toString()
    if (req.url === '/faults') { Object.assign(faults, JSON.parse(raw)); return send(res, 200, faults) }
    if (req.url === '/calls') return send(res, 200, calls)
    const target = String(req.headers['x-amz-target'] || '')
    const pass = (status, text) => { res.writeHead(status, {'Content-Type': 'application/x-amz-json-1.1'}); res.end(text) }
    if (!target.startsWith('Kinesis_')) return forward(req, raw, dynamo, pass)
    const op = target.split('.')[1], body = JSON.parse(raw || '{}'), byArn = !!body.StreamARN
    if (body.StreamARN) { body.StreamName = body.StreamARN.slice(body.StreamARN.lastIndexOf('/') + 1); delete body.StreamARN }
    if (op === 'ListShards' && faults.listPages > 0) {
      calls.push({op, byArn, records: 0})
      const Shards = Array.from({length: faults.listShards}, () => ({
        ShardId: 'shardId-' + String(listed++).padStart(12, '0'),
        HashKeyRange: {StartingHashKey: '0', EndingHashKey: '1'},
        SequenceNumberRange: {StartingSequenceNumber: '1'}}))
      return send(res, 200, Object.assign({Shards}, --faults.listPages ? {NextToken: 'made-up|' + listed + '|' + faults.listPages} : {}))
    }
    if (op === 'ListShards' && body.NextToken) {
      const [name, last] = body.NextToken.split('|'); delete body.NextToken
      body.StreamName = name; body.ExclusiveStartShardId = last
    }
    if (op === 'GetRecords') delete body.StreamName
    calls.push({op, byArn, records: (body.Records || []).length})
    if (op === 'GetRecords' && faults.expire > 0) {
      faults.expire--
      return send(res, 400, {__type: 'ExpiredIteratorException', message: 'Iterator expired'})
    }
    let refused = 0
    if (op === 'PutRecords' && faults.throttle > 0) { refused = Math.min(faults.throttle, body.Records.length); faults.throttle = 0 }
    const code = faults.code || 'ProvisionedThroughputExceededException'
    if (refused) faults.code = ''
    const failed = Array.from({length: refused}, () => ({ErrorCode: code, ErrorMessage: 'Refused'}))
    let unconfirmed = 0
    if (op === 'PutRecords' && faults.unconfirmed > 0) { unconfirmed = Math.min(faults.unconfirmed, body.Records.length - refused); faults.unconfirmed = 0 }
    if (refused + unconfirmed && refused + unconfirmed === body.Records.length) {
      return send(res, 200, Object.assign({FailedRecordCount: refused + unconfirmed}, refused ? {Records: failed} : {}))
    }
    if (refused) body.Records = body.Records.slice(refused)
    if (unconfirmed) body.Records = body.Records.slice(0, body.Records.length - unconfirmed)
    forward(req, JSON.stringify(body), kinesis, (status, text) => {
      if (status !== 200 || !(refused || unconfirmed || (op === 'ListShards' && page))) return pass(status, text)
      const out = JSON.parse(text)
      if (op === 'ListShards' && page && out.Shards.length > page) {
        out.Shards = out.Shards.slice(0, page)
        out.NextToken = body.StreamName + '|' + out.Shards[page - 1].ShardId
      }
      if (refused || unconfirmed) { out.Records = failed.concat(out.Records); out.FailedRecordCount = (out.FailedRecordCount || 0) + refused + unconfirmed }
      send(res, 200, out)
    })
  })
}).listen(port, '127.0.0.1')
