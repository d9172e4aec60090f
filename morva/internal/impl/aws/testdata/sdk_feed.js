// Sends one SQS SendMessageBatch and one SNS Publish through the AWS SDK to the endpoint given
// as the first argument, then receives the two queued messages back, pushes one back with a
// batch visibility change, deletes the other with a batch delete, receives the first again,
// changes and deletes it alone; prints what the SDK made of the answers as one JSON line.
const {
  SQSClient, SendMessageBatchCommand, ReceiveMessageCommand, DeleteMessageBatchCommand,
  ChangeMessageVisibilityBatchCommand, DeleteMessageCommand, ChangeMessageVisibilityCommand,
} = require('@aws-sdk/client-sqs');
const { SNSClient, PublishCommand } = require('@aws-sdk/client-sns');

const endpoint = process.argv[2];
const common = {
  endpoint,
  region: 'eu-west-1',
  credentials: { accessKeyId: 'SDKKEY', secretAccessKey: 's' },
  maxAttempts: 1,
};

(async () => {
  const sqs = new SQSClient(common);
  const batch = await sqs.send(new SendMessageBatchCommand({
    QueueUrl: endpoint + '/000000000000/q',
    Entries: [
      { Id: '0', MessageBody: 'm0', DelaySeconds: 7,
        MessageAttributes: { 'My_Key-1.b2': { DataType: 'String', StringValue: 'kept' } } },
      { Id: '1', MessageBody: 'm1' },
    ],
  }));
  const sns = new SNSClient(common);
  const published = await sns.send(new PublishCommand({
    TopicArn: 'arn:aws:sns:eu-west-1:000000000000:t',
    Message: 'hello',
    MessageAttributes: { 'My_Key-1.b2': { DataType: 'String', StringValue: 'kept' } },
  }));
  const QueueUrl = endpoint + '/000000000000/q';
  const first = await sqs.send(new ReceiveMessageCommand({
    QueueUrl, MaxNumberOfMessages: 10, WaitTimeSeconds: 0,
    MessageSystemAttributeNames: ['All'], MessageAttributeNames: ['All'],
  }));
  const [m0, m1] = first.Messages;
  const pushed = await sqs.send(new ChangeMessageVisibilityBatchCommand({
    QueueUrl,
    Entries: [{ Id: m1.MessageId, ReceiptHandle: m1.ReceiptHandle, VisibilityTimeout: 0 }],
  }));
  const deleted = await sqs.send(new DeleteMessageBatchCommand({
    QueueUrl, Entries: [{ Id: m0.MessageId, ReceiptHandle: m0.ReceiptHandle }],
  }));
  const again = await sqs.send(new ReceiveMessageCommand({ QueueUrl, MaxNumberOfMessages: 10 }));
  const m = again.Messages[0];
  await sqs.send(new ChangeMessageVisibilityCommand({
    QueueUrl, ReceiptHandle: m.ReceiptHandle, VisibilityTimeout: 30,
  }));
  await sqs.send(new DeleteMessageCommand({ QueueUrl, ReceiptHandle: m.ReceiptHandle }));
  console.log(JSON.stringify({
    successful: (batch.Successful || []).map((e) => e.Id),
    failed: (batch.Failed || []).length,
    messageId: published.MessageId,
    received: first.Messages.map((x) => x.Body),
    attribute: m0.MessageAttributes['My_Key-1.b2'].StringValue,
    receiveCount: m0.Attributes.ApproximateReceiveCount,
    pushed: (pushed.Successful || []).length,
    deleted: (deleted.Successful || []).length,
    again: again.Messages.map((x) => x.Body),
  }));
})().catch((err) => {
  console.error(String(err && err.stack || err));
  process.exit(1);
});
