// Sends one SQS SendMessageBatch and one SNS Publish through the AWS SDK to the endpoint given
// as the first argument, and prints what the SDK made of the answers as one JSON line.
const { SQSClient, SendMessageBatchCommand } = require('@aws-sdk/client-sqs');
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
  console.log(JSON.stringify({
    successful: (batch.Successful || []).map((e) => e.Id),
    failed: (batch.Failed || []).length,
    messageId: published.MessageId,
  }));
})().catch((err) => {
  console.error(String(err && err.stack || err));
  process.exit(1);
});
