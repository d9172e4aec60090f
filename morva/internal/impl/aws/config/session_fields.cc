/*
 * Builds the list of configuration fields that describe an AWS session, as a new vector on each
 * call. A spec such as the DynamoDB cache's appends the result beside its own fields, so `region`,
 * `endpoint` and `credentials` must not clash with a name that the component declares itself. The
 * credential settings sit one level down, inside the `credentials` object.
 */
#include "morva/internal/impl/aws/config/session_fields.h"

namespace morva::impl::aws::config {

using pub::service::ConfigField;
using pub::service::NewBoolField;
using pub::service::NewObjectField;
using pub::service::NewStringField;

std::vector<ConfigField> SessionFields() {
  // Each string or bool below has a default, empty or false. `secret` and `token` carry the Secret
  // mark and `id` does not; a new field that holds key material needs the mark too.
  return {
      NewStringField("region").Description("The AWS region to target.").Default("").Advanced(),
      NewStringField("endpoint")
          .Description("A custom base endpoint for the AWS API, used by every client.")
          .Default("")
          .Advanced(),
      NewObjectField(
          "credentials",
          {
              NewStringField("profile")
                  .Description("A profile of the shared credentials file `~/.aws/credentials`.")
                  .Default(""),
              NewStringField("id")
                  .Description("The access key ID of static credentials.")
                  .Default("")
                  .Advanced(),
              NewStringField("secret")
                  .Description("The secret access key of static credentials.")
                  .Default("")
                  .Advanced()
                  .Secret(),
              NewStringField("token")
                  .Description("The session token of static short-term credentials.")
                  .Default("")
                  .Advanced()
                  .Secret(),
              NewBoolField("from_ec2_role")
                  .Description("Use the credentials of the IAM role of the EC2 instance.")
                  .Default(false)
                  .Version("1.0.0"),
              NewStringField("role")
                  .Description("The ARN of a role to assume.")
                  .Default("")
                  .Advanced(),
              NewStringField("role_external_id")
                  .Description("The external ID to give when assuming the role.")
                  .Default("")
                  .Advanced(),
          })
          .Description("Manual configuration of the AWS credentials to use.")
          .Advanced(),
  };
}

}  // namespace morva::impl::aws::config
