<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>ZelBindPhoneViewController</name>
    <message>
        <source>绑定手机</source>
        <translation>Bind phone</translation>
    </message>
    <message>
        <source>输入手机号码，获取验证码后完成绑定</source>
        <translation>Enter your phone number, get a verification code, then bind the token</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>请输入手机号码</source>
        <translation>Enter your phone number</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>验证码</source>
        <translation>Verification code</translation>
    </message>
    <message>
        <source>请输入短信验证码</source>
        <translation>Enter the code from the SMS</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
</context>
<context>
    <name>ZelReplacePhoneViewController</name>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
    <message>
        <source>输入新的手机号码，获取验证码后重新绑定</source>
        <translation>Enter the new phone number, get a verification code, then bind again</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>请输入手机号码</source>
        <translation>Enter your phone number</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>验证码</source>
        <translation>Verification code</translation>
    </message>
    <message>
        <source>请输入短信验证码</source>
        <translation>Enter the code from the SMS</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
</context>
<context>
    <name>ZelPassViewController</name>
    <message>
        <source>下一个密码</source>
        <translation>Next password</translation>
    </message>
    <message>
        <source>时钟提示</source>
        <translation>Clock notice</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>复制动态密码 (Ctrl+C)</source>
        <translation>Copy the password (Ctrl+C)</translation>
    </message>
    <message>
        <source>动态密码</source>
        <translation>One-time password</translation>
    </message>
    <message>
        <source>密码每分钟更新，右侧为剩余秒数</source>
        <translation>The password changes every minute; the seconds left are on the right</translation>
    </message>
    <message>
        <source>校准</source>
        <translation>Calibrate</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>点击复制</source>
        <translation>Click to copy</translation>
    </message>
    <message>
        <source>已复制</source>
        <translation>Copied</translation>
    </message>
</context>
<context>
    <name>MainView</name>
    <message>
        <source>动态密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
</context>
<context>
    <name>zeltoken</name>
    <message>
        <source>下一个</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>本机时钟与服务相差 %1 秒，点击“校准”即可修正</source>
        <translation>This computer&apos;s clock is %1 s off the service&apos;s; Calibrate fixes it</translation>
    </message>
    <message>
        <source>动态密码 %1，还剩 %2 秒</source>
        <translation>Password %1, %2 s left</translation>
    </message>
    <message>
        <source>尚未绑定手机</source>
        <translation>No phone bound yet</translation>
    </message>
    <message>
        <source>打开窗口</source>
        <translation>Open window</translation>
    </message>
    <message>
        <source>复制密码</source>
        <translation>Copy password</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>未能复制</source>
        <translation>Could not copy</translation>
    </message>
    <message>
        <source>已复制</source>
        <translation>Copied</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> s</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>无法连接服务，这是帮助页面的本地副本</source>
        <translation>The service cannot be reached; this is the local copy of the help page</translation>
    </message>
    <message>
        <source>没有可以打开这个链接的程序</source>
        <translation>No program on this computer opens this link</translation>
    </message>
    <message>
        <source>校准成功</source>
        <translation>Calibration succeeded</translation>
    </message>
    <message>
        <source>校准失败</source>
        <translation>Calibration failed</translation>
    </message>
    <message>
        <source>网络异常请稍后再试</source>
        <translation>Network error, please try again later</translation>
    </message>
    <message>
        <source>检测到更新</source>
        <translation>Update available</translation>
    </message>
    <message>
        <source>点击更新跳转到Appstore</source>
        <translation>Tap Update to go to the App Store</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>更新</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>发送成功</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>发送失败</source>
        <translation>Sending failed</translation>
    </message>
    <message>
        <source>验证失败</source>
        <translation>Verification failed</translation>
    </message>
    <message>
        <source>请检查您的网络连接！</source>
        <translation>Please check your network connection!</translation>
    </message>
    <message>
        <source>请检查您的验证码！</source>
        <translation>Please check your verification code!</translation>
    </message>
    <message>
        <source>验证码未能保存！</source>
        <translation>The verification code could not be saved!</translation>
    </message>
    <message>
        <source>帮助页面无法显示</source>
        <translation>The help page cannot be shown</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
    <message>
        <source>动态密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>校准</source>
        <translation>Calibrate</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
</context>
</TS>
